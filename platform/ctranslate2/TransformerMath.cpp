#include "platform/ctranslate2/TransformerMath.hpp"

#include "platform/accelerate/ActivationMaps.hpp"
#include "platform/accelerate/ProcessorFeatures.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace platform::ctranslate2 {

void embed(const EmbeddingWeights& embeddings, std::size_t id, std::size_t position, float* out) {
    const std::size_t width = embeddings.table.columns();
    embeddings.table.row(id, out);
    const float* row = embeddings.positions.data() + position * width;
    for (std::size_t i = 0; i < width; ++i)
        out[i] = out[i] * embeddings.scale + row[i];
}

void addFeedForward(accelerate::ComputePool& pool, const FeedForwardWeights& ffn, float epsilon, std::size_t rows,
                    std::vector<float>& x) {
    std::vector<float> normed(x.size()), inner(rows * ffn.inner.outputs()), outer(x.size());
    layerNorm(x.data(), rows, ffn.norm, epsilon, normed.data());
    ffn.inner.apply(pool, normed.data(), rows, inner.data(), true);
    ffn.outer.apply(pool, inner.data(), rows, outer.data());
    addInPlace(x, outer);
}

void addInPlace(std::vector<float>& x, const std::vector<float>& y) {
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] += y[i];
}

void layerNorm(const float* x, std::size_t count, const LayerNormWeights& norm, float epsilon, float* y) {
    const std::size_t width = norm.gamma.size();
    for (std::size_t r = 0; r < count; ++r) {
        const float* in = x + r * width;
        float* out = y + r * width;
        double sum = 0, squares = 0;
        for (std::size_t i = 0; i < width; ++i) {
            sum += in[i];
            squares += static_cast<double>(in[i]) * in[i];
        }
        const double mean = sum / static_cast<double>(width);
        const double variance = std::max(0.0, squares / static_cast<double>(width) - mean * mean);
        const auto inverse = static_cast<float>(1.0 / std::sqrt(variance + epsilon));
        const auto m = static_cast<float>(mean);
        for (std::size_t i = 0; i < width; ++i)
            out[i] = (in[i] - m) * inverse * norm.gamma[i] + norm.beta[i];
    }
}

namespace {

// Values of a row exponentiated at a time, in a buffer on the stack.
constexpr std::size_t exponentBlock = 256;

// The bodies of the row passes over logits, compiled once for any processor, once for AVX2 and
// once for AVX-512, whose wider registers take a row in fewer steps; the exponentials are the
// accelerate library's vector ones, block by block. The sum runs over sixteen interleaved lanes
// added in a fixed order and the maximum is largestFinite's, so that the loops vectorise in every
// form and give the same bits: a maximum does not depend on the order it is taken in (where a
// plain scan would keep -0 before +0, the shift comes out the same), and the sum's order is fixed.
constexpr std::size_t logitLanes = 16;

[[gnu::always_inline]] inline float shiftOf(std::span<const float> values) {
    if (values.empty()) return 0;
    const float largest = largestFinite(values.data(), values.size());
    const auto exp = accelerate::ActivationMaps::fastest().exp;
    float partial[logitLanes] = {};
    alignas(64) float block[exponentBlock];
    double total = 0;
    for (std::size_t start = 0; start < values.size(); start += exponentBlock) {
        const auto count = std::min(exponentBlock, values.size() - start);
        for (std::size_t i = 0; i < count; ++i)
            block[i] = values[start + i] - largest;
        exp(block, count, 0, block);
        std::size_t i = 0;
        for (; i + logitLanes <= count; i += logitLanes)
            for (std::size_t l = 0; l < logitLanes; ++l)
                partial[l] += block[i + l];
        for (; i < count; ++i)
            total += block[i];
    }
    for (float p : partial)
        total += p;
    return static_cast<float>(largest + std::log(total));
}

// Whether every value is finite, as a mask over the lanes: a float is finite exactly when its
// exponent bits are not all ones.
[[gnu::always_inline]] inline bool finiteOf(std::span<const float> values) {
    constexpr std::uint32_t exponent = 0x7F800000u;
    std::uint32_t partial[logitLanes] = {};
    std::size_t i = 0;
    for (; i + logitLanes <= values.size(); i += logitLanes)
        for (std::size_t l = 0; l < logitLanes; ++l)
            partial[l] |= (std::bit_cast<std::uint32_t>(values[i + l]) & exponent) == exponent;
    bool finite = true;
    for (auto p : partial)
        finite &= p == 0;
    for (; i < values.size(); ++i)
        finite &= std::isfinite(values[i]);
    return finite;
}

#if defined(__x86_64__)
#define PARLIX_AVX2 __attribute__((target("avx2")))
#define PARLIX_AVX512 __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl")))
PARLIX_AVX2 float shiftAvx2(std::span<const float> values) { return shiftOf(values); }
PARLIX_AVX2 bool finiteAvx2(std::span<const float> values) { return finiteOf(values); }
PARLIX_AVX512 float shiftAvx512(std::span<const float> values) { return shiftOf(values); }
PARLIX_AVX512 bool finiteAvx512(std::span<const float> values) { return finiteOf(values); }
#undef PARLIX_AVX512
#undef PARLIX_AVX2
#endif

float shiftPortable(std::span<const float> values) { return shiftOf(values); }
bool finitePortable(std::span<const float> values) { return finiteOf(values); }

float shiftIn(LogitForm form, std::span<const float> values) {
#if defined(__x86_64__)
    if (form == LogitForm::avx512) return shiftAvx512(values);
    if (form == LogitForm::avx2) return shiftAvx2(values);
#endif
    return shiftPortable(values);
}

bool finiteIn(LogitForm form, std::span<const float> values) {
#if defined(__x86_64__)
    if (form == LogitForm::avx512) return finiteAvx512(values);
    if (form == LogitForm::avx2) return finiteAvx2(values);
#endif
    return finitePortable(values);
}

void checkForm(LogitForm form) {
    if (!logitFormAvailable(form))
        throw std::invalid_argument("logit passes: this processor lacks the form's instructions");
}

} // namespace

bool logitFormAvailable(LogitForm form) {
#if defined(__x86_64__)
    if (form == LogitForm::avx512) return accelerate::ProcessorFeatures::detected().avx512;
    if (form == LogitForm::avx2) return accelerate::ProcessorFeatures::detected().avx2;
#endif
    return form == LogitForm::portable;
}

LogitForm bestLogitForm() {
    static const LogitForm best = [] {
        for (auto form : {LogitForm::avx512, LogitForm::avx2})
            if (logitFormAvailable(form)) return form;
        return LogitForm::portable;
    }();
    return best;
}

float logSoftmaxShift(std::span<const float> values) { return shiftIn(bestLogitForm(), values); }

float logSoftmaxShift(LogitForm form, std::span<const float> values) {
    checkForm(form);
    return shiftIn(form, values);
}

bool allFinite(std::span<const float> values) { return finiteIn(bestLogitForm(), values); }

bool allFinite(LogitForm form, std::span<const float> values) {
    checkForm(form);
    return finiteIn(form, values);
}

} // namespace platform::ctranslate2
