/*
 * Turns audio samples into log-mel frames with a windowed Fourier transform and triangular
 * filters. For each frame, extract() gathers 1024 samples through sourceIndex(), which mirrors
 * positions beyond the ends, weights them with hannWindow(), transforms them and sums the
 * magnitudes through melFilterbank(), whose triangles stand on bandEdges(). Both tables are
 * function-local statics shared by all extractors, while each extractor makes its own transform
 * plan.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsMelExtractor.hpp"

#include "Norvox/TTS/LuxTTS/LuxTtsConstants.hpp"

#include <algorithm>
#include <cmath>

namespace norvox {
namespace {

// The header holds these values as its own literals, so a change on one side alone stops the
// build.
static_assert(LuxTtsMelExtractor::nFFT == LuxTtsConstants::nFFT);
static_assert(LuxTtsMelExtractor::hop == LuxTtsConstants::hopLength);
static_assert(LuxTtsMelExtractor::nMels == LuxTtsConstants::nMels);
static_assert(LuxTtsMelExtractor::sampleRate == LuxTtsConstants::melSampleRate);

double mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double hz(double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); }

// The mirrored index of padded position `k` (0 ... n + nFFT - 1) into an audio of n samples;
// a second reflection is clamped into the audio instead.
std::size_t sourceIndex(std::ptrdiff_t k, std::ptrdiff_t n) {
    // Position 0 lies half a window before the first sample. With n = 1000, k = 0 gives i = -512
    // and reads sample 512, and k = 1512 gives i = 1000 and reads 998. With n = 200, the mirror of
    // -512 would overrun and becomes 199.
    constexpr std::ptrdiff_t half = LuxTtsMelExtractor::nFFT / 2;
    std::ptrdiff_t i = k - half;
    if (i < 0) i = std::min(-i, n - 1);
    if (i >= n) i = std::max<std::ptrdiff_t>(2 * n - 2 - i, 0);
    return static_cast<std::size_t>(i);
}

} // namespace

LuxTtsMelExtractor::LuxTtsMelExtractor() : fft_(platform::dsp::DftSetup::make(nFFT)) {}

std::size_t LuxTtsMelExtractor::frameCount(std::size_t sampleCount) { return (sampleCount + hop / 2) / hop; }

const std::vector<float>& LuxTtsMelExtractor::hannWindow() {
    static const std::vector<float> window = [] {
        std::vector<float> w(nFFT);
        for (int i = 0; i < nFFT; ++i) {
            // Dividing by nFFT, not nFFT - 1, makes the window periodic: w[0] is 0 and the peak of
            // 1 falls on i = 512.
            w[i] = 0.5F * (1.0F - std::cos(6.283185F * static_cast<float>(i) / static_cast<float>(nFFT)));
        }
        return w;
    }();
    return window;
}

std::vector<double> LuxTtsMelExtractor::bandEdges() {
    std::vector<double> edges(nMels + 2);
    const double top = mel(sampleRate / 2.0);
    // Even steps in mel widen in Hz: the first three edges are about 0, 20 and 41 Hz.
    for (int k = 0; k < nMels + 2; ++k)
        edges[k] = hz(k * top / (nMels + 1));
    return edges;
}

const std::vector<float>& LuxTtsMelExtractor::melFilterbank() {
    static const std::vector<float> bank = [] {
        const auto edges = bandEdges();
        std::vector<float> flat(static_cast<std::size_t>(nMels) * bins);
        for (int band = 0; band < nMels; ++band) {
            for (int bin = 0; bin < bins; ++bin) {
                const double f = sampleRate / 2.0 * bin / (bins - 1);
                // The lower slope forms the triangle, peaking at 1 on edges[band + 1]; beyond the
                // outer edges one slope is negative and the weight is clipped to 0.
                const double rising = (f - edges[band]) / (edges[band + 1] - edges[band]);
                const double falling = (edges[band + 2] - f) / (edges[band + 2] - edges[band + 1]);
                flat[static_cast<std::size_t>(band) * bins + bin] =
                    static_cast<float>(std::max(0.0, std::min(rising, falling)));
            }
        }
        return flat;
    }();
    return bank;
}

std::vector<std::vector<float>> LuxTtsMelExtractor::extract(std::span<const float> audio) const {
    const auto n = audio.size();
    if (n < hop / 2 || !fft_) return {};
    const auto& window = hannWindow();
    const auto& bank = melFilterbank();
    const auto frames = frameCount(n);
    std::vector<float> real(nFFT), imag(nFFT, 0.0F), outReal(nFFT), outImag(nFFT), magnitude(bins);
    std::vector<std::vector<float>> features;
    features.reserve(frames);
    const auto signedCount = static_cast<std::ptrdiff_t>(n);
    for (std::size_t t = 0; t < frames; ++t) {
        for (int i = 0; i < nFFT; ++i) {
            const auto k = static_cast<std::ptrdiff_t>(t * hop) + i;
            real[i] = audio[sourceIndex(k, signedCount)] * window[i];
        }
        fft_->execute(real.data(), imag.data(), outReal.data(), outImag.data());
        // The input is real, so the bins above nFFT / 2 only mirror the lower ones and 513
        // magnitudes are enough.
        for (int bin = 0; bin < bins; ++bin) {
            magnitude[bin] = std::sqrt(outReal[bin] * outReal[bin] + outImag[bin] * outImag[bin]);
        }
        std::vector<float> frame(nMels);
        for (int band = 0; band < nMels; ++band) {
            const float* weights = bank.data() + static_cast<std::size_t>(band) * bins;
            float energy = 0.0F;
            for (int bin = 0; bin < bins; ++bin)
                energy += weights[bin] * magnitude[bin];
            // The floor keeps the logarithm finite when a band has no energy, as in digital
            // silence.
            frame[band] = std::log(std::max(energy, LuxTtsConstants::logMelFloor));
        }
        features.push_back(std::move(frame));
    }
    return features;
}

} // namespace norvox
