#pragma once

#include "platform/ctranslate2/TransformerWeights.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace platform::accelerate {
class ComputePool;
}

// The numeric steps the encoder and decoder share, in float32. Pure apart from their outputs.
namespace platform::ctranslate2 {

// out = the embedding of `id` times the embeddings' scale plus the position row `position`.
void embed(const EmbeddingWeights& embeddings, std::size_t id, std::size_t position, float* out);

// x += the feed-forward block of the layer norm of x, for `rows` rows of x.
void addFeedForward(accelerate::ComputePool& pool, const FeedForwardWeights& ffn, float epsilon, std::size_t rows,
                    std::vector<float>& x);

// x += y, element by element.
void addInPlace(std::vector<float>& x, const std::vector<float>& y);

// y = (x - mean) / sqrt(variance + epsilon) * gamma + beta over each of `count` rows of
// gamma.size() values, with the biased variance. y may be x.
void layerNorm(const float* x, std::size_t count, const LayerNormWeights& norm, float epsilon, float* y);

// The dot product of a and b over `count` values, in eight interleaved partial sums added in a
// fixed order, so that the loop vectorises and the result does not depend on how.
inline float dot(const float* a, const float* b, std::size_t count) {
    constexpr std::size_t lanes = 8;
    float partial[lanes] = {};
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes)
        for (std::size_t l = 0; l < lanes; ++l)
            partial[l] += a[i + l] * b[i + l];
    float sum = 0;
    for (float p : partial)
        sum += p;
    for (; i < count; ++i)
        sum += a[i] * b[i];
    return sum;
}

// Attention of one query vector over `length` key and value rows, keyRow(j) and valueRow(j)
// giving row j, split into `heads` heads of `headSize` consecutive values:
// out = softmax(q . k / sqrt(headSize)) . v for each head, heads side by side in `out`.
// `scores` is scratch space.
template <class KeyRow, class ValueRow>
void attendRows(const float* query, KeyRow keyRow, ValueRow valueRow, std::size_t length, std::size_t heads,
                std::size_t headSize, float* out, std::vector<float>& scores) {
    scores.resize(length);
    const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
    for (std::size_t h = 0; h < heads; ++h) {
        const std::size_t offset = h * headSize;
        const float* q = query + offset;
        float largest = -std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < length; ++j) {
            scores[j] = dot(q, keyRow(j) + offset, headSize) * scale;
            largest = std::max(largest, scores[j]);
        }
        float total = 0;
        for (std::size_t j = 0; j < length; ++j) {
            scores[j] = std::exp(scores[j] - largest);
            total += scores[j];
        }
        float* o = out + offset;
        std::fill(o, o + headSize, 0.0f);
        for (std::size_t j = 0; j < length; ++j) {
            const float weight = scores[j] / total;
            const float* v = valueRow(j) + offset;
            for (std::size_t i = 0; i < headSize; ++i)
                o[i] += weight * v[i];
        }
    }
}

// attendRows over key and value rows `stride` floats apart.
inline void attend(const float* query, const float* keys, const float* values, std::size_t stride, std::size_t length,
                   std::size_t heads, std::size_t headSize, float* out, std::vector<float>& scores) {
    attendRows(
        query, [=](std::size_t j) { return keys + j * stride; }, [=](std::size_t j) { return values + j * stride; },
        length, heads, headSize, out, scores);
}

// The largest of `count` >= 1 finite values (of two equal zeros, +0). Over sixteen lanes of
// integers, so that the loop vectorises where float maxima, bound to NaN's rules, do not: a
// float's bits, its magnitude bits flipped when negative, order as signed integers as the floats
// do (the map is its own inverse).
[[gnu::always_inline]] inline float largestFinite(const float* values, std::size_t count) {
    constexpr std::size_t lanes = 16;
    const auto key = [](std::int32_t bits) { return bits ^ ((bits >> 31) & 0x7FFFFFFF); };
    std::int32_t partial[lanes];
    std::fill(partial, partial + lanes, key(std::bit_cast<std::int32_t>(values[0])));
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes)
        for (std::size_t l = 0; l < lanes; ++l)
            partial[l] = std::max(partial[l], key(std::bit_cast<std::int32_t>(values[i + l])));
    std::int32_t largest = partial[0];
    for (auto p : partial)
        largest = std::max(largest, p);
    for (; i < count; ++i)
        largest = std::max(largest, key(std::bit_cast<std::int32_t>(values[i])));
    return std::bit_cast<float>(key(largest));
}

// The forms of the passes over a row of logits below; both give the same bits.
enum class LogitForm {
    portable, // plain loops, on any processor
    avx2,     // eight values a step
    avx512,   // sixteen values a step
};

// Whether this process runs `form` (the portable one always).
bool logitFormAvailable(LogitForm form);
// The fastest form this process runs, found once; the one the passes without a form use.
LogitForm bestLogitForm();

// What log-softmax takes off every value: max + log(sum of e^(value - max)). Values must be
// finite. With a form, std::invalid_argument when this process does not run it.
float logSoftmaxShift(std::span<const float> values);
float logSoftmaxShift(LogitForm form, std::span<const float> values);

// Whether every value is a finite number.
bool allFinite(std::span<const float> values);
bool allFinite(LogitForm form, std::span<const float> values);

} // namespace platform::ctranslate2
