#pragma once

#include <cstddef>
#include <span>

// Single-precision vector routines for the hot paths of the model code: plain loops the
// compiler vectorises. Sums run over eight interleaved partial sums, combined in a fixed
// order, so results are deterministic. All functions are pure apart from writing their
// destination; a destination may be the source itself. Sizes that do not fit throw
// std::length_error.
namespace platform::accelerate {

struct MaximumWithIndex {
    float value;       // the largest element; -infinity for an empty vector
    std::size_t index; // its position; on equal values the lowest position wins
};

MaximumWithIndex maximumWithIndex(std::span<const float> values);

// Sum of a[i] * b[i]; both vectors must have the same length.
float dot(std::span<const float> a, std::span<const float> b);

float sum(std::span<const float> values);

// destination[i] = source[i] * scalar.
void scale(std::span<const float> source, float scalar, std::span<float> destination);

// destination[i] = e^source[i].
void exp(std::span<const float> source, std::span<float> destination);

// destination[i] = sin(source[i]), tanh(source[i]), sqrt(source[i]) (NaN below zero).
void sin(std::span<const float> source, std::span<float> destination);
void tanh(std::span<const float> source, std::span<float> destination);
void sqrt(std::span<const float> source, std::span<float> destination);

// destination[i] = atan2(y[i], x[i]) with IEEE semantics (signed zeros pick 0, pi or -pi);
// `y` and `x` must have the same length.
void atan2(std::span<const float> y, std::span<const float> x, std::span<float> destination);

} // namespace platform::accelerate
