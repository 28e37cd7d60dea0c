#include "platform/whisper/WhisperMel.hpp"

#include "platform/accelerate/Gemm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::whisper {
namespace {

constexpr int frequencies = WhisperMel::fftSize / 2 + 1;
// Frames of one part of the transform: 64 frames of 400 samples are 100 KiB.
constexpr int framesPerChunk = 64;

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

// c[m x n] = a[m x k] b[n x k]^T on the calling thread; all matrices are dense.
void multiplyTransposed(const float* a, int m, int k, const float* b, int n, float* c) {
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
    accelerate::gemm(g);
}

// Log10 mel energies of frames first .. first + count - 1 into `melRows`; returns their largest.
float logMelChunk(std::span<const float> filters, int nMels, std::span<const float> samples, std::ptrdiff_t total,
                  int first, int count, float* melRows) {
    std::vector<float> frames(static_cast<std::size_t>(count) * WhisperMel::fftSize);
    std::vector<float> spectrum(static_cast<std::size_t>(count) * 2 * frequencies);
    std::vector<float> power(static_cast<std::size_t>(count) * frequencies);
    for (int f = 0; f < count; ++f) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(first + f) * WhisperMel::hop - WhisperMel::fftSize / 2;
        float* row = frames.data() + static_cast<std::size_t>(f) * WhisperMel::fftSize;
        for (int n = 0; n < WhisperMel::fftSize; ++n)
            row[n] = paddedSample(samples, total, start + n);
    }
    multiplyTransposed(frames.data(), count, WhisperMel::fftSize, transformBasis().data(), 2 * frequencies,
                       spectrum.data());
    for (int f = 0; f < count; ++f) {
        const float* bins = spectrum.data() + static_cast<std::size_t>(f) * 2 * frequencies;
        float* out = power.data() + static_cast<std::size_t>(f) * frequencies;
        for (int k = 0; k < frequencies; ++k)
            out[k] = bins[k] * bins[k] + bins[k + frequencies] * bins[k + frequencies];
    }
    multiplyTransposed(power.data(), count, frequencies, filters.data(), nMels, melRows);
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < static_cast<std::size_t>(count) * nMels; ++i) {
        melRows[i] = std::log10(std::max(melRows[i], 1e-10f));
        maximum = std::max(maximum, melRows[i]);
    }
    return maximum;
}

} // namespace

WhisperMel WhisperMel::compute(std::span<const float> filters, int nMels, std::span<const float> samples,
                               std::size_t padding, accelerate::ComputePool& pool) {
    const auto total = static_cast<std::ptrdiff_t>(samples.size() + padding);
    WhisperMel mel;
    mel.nMels = nMels;
    mel.nFrames = static_cast<int>(total / hop);
    mel.data.resize(static_cast<std::size_t>(mel.nFrames) * nMels);

    // Chunks of a fixed size, whatever the pool's, so that the values do not depend on it.
    const auto chunks = static_cast<std::size_t>((mel.nFrames + framesPerChunk - 1) / framesPerChunk);
    if (chunks == 0) return mel;
    std::vector<float> maxima(chunks, -std::numeric_limits<float>::infinity());
    pool.parallelFor(chunks, [&](std::size_t chunk) {
        const int first = static_cast<int>(chunk) * framesPerChunk;
        maxima[chunk] =
            logMelChunk(filters, nMels, samples, total, first, std::min(framesPerChunk, mel.nFrames - first),
                        mel.data.data() + static_cast<std::size_t>(first) * nMels);
    });
    const float maximum = *std::max_element(maxima.begin(), maxima.end());
    for (auto& value : mel.data)
        value = (std::max(value, maximum - 8.0f) + 4.0f) / 4.0f;
    return mel;
}

} // namespace platform::whisper
