#include "platform/whisper/WhisperMel.hpp"

#include "platform/accelerate/Gemm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::whisper {
namespace {

constexpr int frequencies = WhisperMel::fftSize / 2 + 1;
constexpr int framesPerChunk = 256;

// Rows of the real transform: column k of the first half is cos(2 pi k n / N), of the
// second half -sin(2 pi k n / N); stored transposed (2 * frequencies rows of fftSize) so
// that frames x basis^T is the spectrum.
const std::vector<float>& transformBasis() {
    static const std::vector<float> basis = [] {
        std::vector<float> rows(static_cast<std::size_t>(2 * frequencies) * WhisperMel::fftSize);
        for (int k = 0; k < frequencies; ++k) {
            for (int n = 0; n < WhisperMel::fftSize; ++n) {
                const double angle =
                    2.0 * M_PI * static_cast<double>((k * n) % WhisperMel::fftSize) / WhisperMel::fftSize;
                const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / WhisperMel::fftSize);
                rows[static_cast<std::size_t>(k) * WhisperMel::fftSize + n] =
                    static_cast<float>(hann * std::cos(angle));
                rows[static_cast<std::size_t>(k + frequencies) * WhisperMel::fftSize + n] =
                    static_cast<float>(-hann * std::sin(angle));
            }
        }
        return rows;
    }();
    return basis;
}

// The padded signal at index i, reflected at both ends of [0, total).
float paddedSample(std::span<const float> samples, std::ptrdiff_t total, std::ptrdiff_t i) {
    if (i < 0) i = -i;
    if (i >= total) i = 2 * (total - 1) - i;
    if (i < 0 || i >= static_cast<std::ptrdiff_t>(samples.size())) return 0.0f;
    return samples[static_cast<std::size_t>(i)];
}

// c[m x n] = a[m x k] b[n x k]^T over the pool; all matrices are dense.
void multiplyTransposed(accelerate::ComputePool& pool, const float* a, int m, int k, const float* b, int n, float* c) {
    accelerate::GemmArguments g;
    g.transposeB = accelerate::Transpose::yes;
    g.m = m;
    g.n = n;
    g.k = k;
    g.a = a;
    g.lda = k;
    g.b = b;
    g.ldb = k;
    g.c = c;
    g.ldc = n;
    accelerate::gemm(pool, g);
}

} // namespace

WhisperMel WhisperMel::compute(std::span<const float> filters, int nMels, std::span<const float> samples,
                               std::size_t padding, accelerate::ComputePool& pool) {
    const auto total = static_cast<std::ptrdiff_t>(samples.size() + padding);
    WhisperMel mel;
    mel.nMels = nMels;
    mel.nFrames = static_cast<int>(total / hop);
    mel.data.resize(static_cast<std::size_t>(mel.nFrames) * nMels);

    const auto& basis = transformBasis();
    std::vector<float> frames(static_cast<std::size_t>(framesPerChunk) * fftSize);
    std::vector<float> spectrum(static_cast<std::size_t>(framesPerChunk) * 2 * frequencies);
    std::vector<float> power(static_cast<std::size_t>(framesPerChunk) * frequencies);
    float maximum = -std::numeric_limits<float>::infinity();
    for (int first = 0; first < mel.nFrames; first += framesPerChunk) {
        const int count = std::min(framesPerChunk, mel.nFrames - first);
        for (int f = 0; f < count; ++f) {
            const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(first + f) * hop - fftSize / 2;
            float* row = frames.data() + static_cast<std::size_t>(f) * fftSize;
            for (int n = 0; n < fftSize; ++n)
                row[n] = paddedSample(samples, total, start + n);
        }
        multiplyTransposed(pool, frames.data(), count, fftSize, basis.data(), 2 * frequencies, spectrum.data());
        for (int f = 0; f < count; ++f) {
            const float* bins = spectrum.data() + static_cast<std::size_t>(f) * 2 * frequencies;
            float* out = power.data() + static_cast<std::size_t>(f) * frequencies;
            for (int k = 0; k < frequencies; ++k)
                out[k] = bins[k] * bins[k] + bins[k + frequencies] * bins[k + frequencies];
        }
        float* melRows = mel.data.data() + static_cast<std::size_t>(first) * nMels;
        multiplyTransposed(pool, power.data(), count, frequencies, filters.data(), nMels, melRows);
        for (std::size_t i = 0; i < static_cast<std::size_t>(count) * nMels; ++i) {
            melRows[i] = std::log10(std::max(melRows[i], 1e-10f));
            maximum = std::max(maximum, melRows[i]);
        }
    }
    for (auto& value : mel.data)
        value = (std::max(value, maximum - 8.0f) + 4.0f) / 4.0f;
    return mel;
}

} // namespace platform::whisper
