/*
 * Scalar loops over float spans: reductions to one value (maximum, dot product, sum) and
 * elementwise functions that write into a destination the caller provides. The two sums share one
 * helper that fixes the order of additions, and the one-argument maths functions share another
 * that checks sizes and loops. Length mismatches throw std::length_error before anything is
 * written. No state is kept between calls.
 */
#include "platform/accelerate/VectorOps.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace platform::accelerate {
namespace {

constexpr std::size_t lanes = 8;

// A longer destination is accepted; its elements past the source count stay untouched.
void requireRoom(std::size_t sourceCount, std::size_t destinationCount, const char* operation) {
    if (destinationCount < sourceCount) throw std::length_error(std::string(operation) + ": destination too short");
}

// Adds term(i) for every i < count into eight partial sums, then combines them pairwise.
template <class Term> float laneSum(std::size_t count, Term term) {
    std::array<float, lanes> partial{};
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes) {
        for (std::size_t lane = 0; lane < lanes; ++lane)
            partial[lane] += term(i + lane);
    }
    // The tail has fewer than eight terms, so lane stays in range: with count 11, terms 8, 9 and
    // 10 go to lanes 0, 1 and 2.
    for (std::size_t lane = 0; i < count; ++i, ++lane)
        partial[lane] += term(i);
    // Folds the upper half onto the lower at widths 4, 2 and 1, leaving the total in lane 0. Float
    // addition is not associative, so changing this order or the lane count can change the
    // result's last bits. A count of zero gives 0.
    for (std::size_t width = lanes / 2; width > 0; width /= 2) {
        for (std::size_t lane = 0; lane < width; ++lane)
            partial[lane] += partial[lane + width];
    }
    return partial[0];
}

// destination[i] = function(source[i]).
template <typename Function>
void mapEach(std::span<const float> source, std::span<float> destination, const char* operation, Function function) {
    requireRoom(source.size(), destination.size(), operation);
    // Each element is read before its slot is written, so source and destination may be the same
    // span.
    for (std::size_t i = 0; i < source.size(); ++i)
        destination[i] = function(source[i]);
}

} // namespace

MaximumWithIndex maximumWithIndex(std::span<const float> values) {
    MaximumWithIndex best{-std::numeric_limits<float>::infinity(), 0};
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The strict comparison keeps the first of equal maxima: {2, 5, 5} gives index 1. Element
        // 0 is taken unconditionally, so a leading NaN stays the result, while later NaNs compare
        // false and are skipped. Empty input returns negative infinity with index 0.
        if (i == 0 || values[i] > best.value) best = {values[i], i};
    }
    return best;
}

float dot(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) throw std::length_error("dot: vectors of different lengths");
    return laneSum(a.size(), [&](std::size_t i) { return a[i] * b[i]; });
}

float sum(std::span<const float> values) {
    return laneSum(values.size(), [&](std::size_t i) { return values[i]; });
}

void scale(std::span<const float> source, float scalar, std::span<float> destination) {
    requireRoom(source.size(), destination.size(), "scale");
    for (std::size_t i = 0; i < source.size(); ++i)
        destination[i] = source[i] * scalar;
}

void exp(std::span<const float> source, std::span<float> destination) {
    mapEach(source, destination, "exp", [](float x) { return std::exp(x); });
}

void sin(std::span<const float> source, std::span<float> destination) {
    mapEach(source, destination, "sin", [](float x) { return std::sin(x); });
}

void tanh(std::span<const float> source, std::span<float> destination) {
    mapEach(source, destination, "tanh", [](float x) { return std::tanh(x); });
}

void sqrt(std::span<const float> source, std::span<float> destination) {
    mapEach(source, destination, "sqrt", [](float x) { return std::sqrt(x); });
}

void atan2(std::span<const float> y, std::span<const float> x, std::span<float> destination) {
    if (y.size() != x.size()) throw std::length_error("atan2: vectors of different lengths");
    requireRoom(y.size(), destination.size(), "atan2");
    for (std::size_t i = 0; i < y.size(); ++i)
        destination[i] = std::atan2(y[i], x[i]);
}

} // namespace platform::accelerate
