/*
 * Turns a run of audio samples into a normalised log-mel spectrogram. The constructor checks the
 * sizes and scales before it builds the window, the filterbank and the transform from the same
 * options, so that their lengths agree. compute() reads those tables and keeps its working buffers
 * local. In it the audio is padded, cut into overlapping frames, and every frame passes through
 * window, transform, squared magnitude, filterbank product and logarithm.
 */
#include "Norvox/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"

#include "platform/accelerate/Gemm.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace norvox {
namespace {

// Sizes far above any setting in use that keep every product within int.
constexpr std::int64_t maxSize = 1 << 20;

bool validSize(std::int64_t value) { return value > 0 && value <= maxSize; }
bool finitePositive(float value) { return std::isfinite(value) && value > 0.0f; }

// In double precision, so that the outer edges come back exactly at fMin and fMax and the
// first and last bins get weight 0.
double hzToMel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
// The exact inverse of hzToMel, which lets the filterbank place its edges evenly in mel and read
// them back in Hz.
double melToHz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

} // namespace

StyleTTS2MelExtractor::StyleTTS2MelExtractor() : StyleTTS2MelExtractor(Options{}) {}

// A real signal's spectrum mirrors itself around the middle, so nFFT / 2 + 1 bins carry all of it:
// 1025 for an nFFT of 2048.
StyleTTS2MelExtractor::StyleTTS2MelExtractor(Options options) : options_(options), nFreqBins_(options.nFFT / 2 + 1) {
    if (!validSize(options.nFFT) || !validSize(options.winLength) || !validSize(options.hopLength) ||
        !validSize(options.nMels) || !validSize(options.filterSampleRate) || options.winLength > options.nFFT) {
        throw std::invalid_argument("StyleTTS2MelExtractor: sizes must be positive and the window within nFFT");
    }
    if (!std::isfinite(options.mean) || !finitePositive(options.std) || !finitePositive(options.logEpsilon)) {
        throw std::invalid_argument("StyleTTS2MelExtractor: mean, std and epsilon must be finite, std and epsilon "
                                    "positive");
    }
    window_ = hannWindowPadded(options.winLength, options.nFFT);
    // The bands span 0 Hz to half of filterSampleRate, 8000 Hz by default. compute() is given no
    // sample rate, so this option alone decides which bins feed which band.
    melFilterbankFlat_ = htkMelFilterbank(options.nMels, options.nFFT, static_cast<double>(options.filterSampleRate),
                                          0.0, static_cast<double>(options.filterSampleRate) * 0.5);
    fftSetup_ = platform::dsp::DftSetup::make(static_cast<std::size_t>(options.nFFT));
    if (!fftSetup_)
        throw std::invalid_argument("StyleTTS2MelExtractor: no transform of length " + std::to_string(options.nFFT));
}

// The window sits in the middle of an nFFT-long buffer with zeros on both sides, so compute() can
// multiply a whole frame by it. With 1200 in 2048 the offset is 424.
std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(std::int64_t winLength, std::int64_t nFFT) {
    std::vector<float> window(static_cast<std::size_t>(nFFT), 0.0f);
    const auto offset = (nFFT - winLength) / 2;
    for (std::int64_t i = 0; i < winLength; ++i) {
        // Dividing by winLength rather than winLength - 1 makes the window periodic: for 1200 it
        // is 0 at i = 0 and peaks at 1 at i = 600, with no closing zero.
        const float phase = 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(winLength);
        window[static_cast<std::size_t>(offset + i)] = 0.5f * (1.0f - std::cos(phase));
    }
    return window;
}

// Returns nMels rows of nFFT / 2 + 1 weights, row after row. The triangles peak at 1 and are not
// scaled by their width, so wider upper bands gather more energy.
std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(std::int64_t nMels, std::int64_t nFFT, double sampleRate,
                                                           double fMin, double fMax) {
    const auto bins = nFFT / 2 + 1;
    std::vector<float> frequencies(static_cast<std::size_t>(bins));
    const auto binWidth = static_cast<float>(sampleRate / static_cast<double>(nFFT));
    for (std::int64_t j = 0; j < bins; ++j)
        frequencies[static_cast<std::size_t>(j)] = static_cast<float>(j) * binWidth;

    const double melLow = hzToMel(fMin);
    const double melHigh = hzToMel(fMax);
    // Band k uses edges k, k + 1 and k + 2, hence two more edges than bands, and a band's centre
    // is where the next one starts. With 80 bands over 0 to 8000 Hz the edges lie about 35.06 mel
    // apart, which puts the first three near 0, 22.1 and 44.9 Hz.
    std::vector<float> edges(static_cast<std::size_t>(nMels + 2));
    for (std::size_t i = 0; i < edges.size(); ++i) {
        edges[i] = static_cast<float>(
            melToHz(melLow + (melHigh - melLow) * static_cast<double>(i) / static_cast<double>(nMels + 1)));
    }

    std::vector<float> filterbank(static_cast<std::size_t>(nMels * bins), 0.0f);
    for (std::int64_t k = 0; k < nMels; ++k) {
        const float left = edges[static_cast<std::size_t>(k)];
        const float centre = edges[static_cast<std::size_t>(k + 1)];
        const float right = edges[static_cast<std::size_t>(k + 2)];
        for (std::int64_t j = 0; j < bins; ++j) {
            const float f = frequencies[static_cast<std::size_t>(j)];
            float weight = 0.0f;
            // Rises from left to centre and falls to right. In band 0 of the defaults, bin 1 at
            // 7.8125 Hz gets about 7.81 / 22.12 = 0.35. The width checks avoid dividing by zero
            // when neighbouring edges round to the same float.
            if (f >= left && f <= right) {
                if (f <= centre)
                    weight = centre - left > 0.0f ? (f - left) / (centre - left) : 0.0f;
                else
                    weight = right - centre > 0.0f ? (right - f) / (right - centre) : 0.0f;
            }
            filterbank[static_cast<std::size_t>(k * bins + j)] = std::max(weight, 0.0f);
        }
    }
    return filterbank;
}

// Mirrors the input around its first and last samples without repeating them: a b c with pad 2
// becomes c b a b c b a. Where the input is too short to mirror, the clamp repeats a sample
// instead of reading outside it. Empty input gives 2 * pad zeros.
std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> input, std::int64_t pad) {
    if (pad <= 0) return {input.begin(), input.end()};
    const auto padding = static_cast<std::size_t>(pad);
    if (input.empty()) return std::vector<float>(2 * padding, 0.0f);
    const auto n = static_cast<std::int64_t>(input.size());
    std::vector<float> out(input.size() + 2 * padding);
    for (std::int64_t t = 0; t < pad; ++t)
        out[static_cast<std::size_t>(t)] = input[static_cast<std::size_t>(std::clamp<std::int64_t>(pad - t, 0, n - 1))];
    std::copy(input.begin(), input.end(), out.begin() + pad);
    for (std::int64_t m = 0; m < pad; ++m) {
        out[padding + input.size() + static_cast<std::size_t>(m)] =
            input[static_cast<std::size_t>(std::clamp<std::int64_t>(n - 2 - m, 0, n - 1))];
    }
    return out;
}

StyleTTS2MelExtractor::Mel StyleTTS2MelExtractor::compute(std::span<const float> audio) const {
    const auto nFFT = options_.nFFT;
    const auto padded = reflectPad(audio, nFFT / 2);
    const auto length = static_cast<std::int64_t>(padded.size());
    // With an even nFFT the padding alone fills one frame, so empty audio still yields a frame of
    // silence. An odd nFFT pads one sample less than a frame, and empty audio then ends here with
    // zero frames.
    if (length < nFFT) return {};
    Mel result;
    // Counts only frames that fit wholly in the padded signal, which keeps the frame pointer below
    // in range. For 24000 samples and the defaults: (26048 - 2048) / 300 + 1 = 81.
    result.frames = (length - nFFT) / options_.hopLength + 1;
    result.mel.resize(static_cast<std::size_t>(options_.nMels * result.frames));

    const auto size = static_cast<std::size_t>(nFFT);
    std::vector<float> real(size), imaginary(size, 0.0f), outReal(size), outImaginary(size);
    std::vector<float> power(static_cast<std::size_t>(nFreqBins_)), energy(static_cast<std::size_t>(options_.nMels));
    for (std::int64_t t = 0; t < result.frames; ++t) {
        const float* frame = padded.data() + t * options_.hopLength;
        for (std::size_t i = 0; i < size; ++i)
            real[i] = frame[i] * window_[i];
        fftSetup_->execute(real.data(), imaginary.data(), outReal.data(), outImaginary.data());
        for (std::size_t j = 0; j < power.size(); ++j)
            power[j] = outReal[j] * outReal[j] + outImaginary[j] * outImaginary[j];
        // Multiplies the row-major filterbank by the power vector, giving one energy per band. The
        // casts to int cannot overflow because the constructor limits both sizes.
        platform::accelerate::gemv(platform::accelerate::Transpose::no, static_cast<int>(options_.nMels),
                                   static_cast<int>(nFreqBins_), 1.0f, melFilterbankFlat_.data(),
                                   static_cast<int>(nFreqBins_), power.data(), 0.0f, energy.data());
        // Band-major layout: all frames of band 0, then all of band 1. The epsilon keeps the
        // logarithm finite for silence, where the defaults give (ln(0.00001) + 4) / 4, about
        // -1.88.
        for (std::int64_t k = 0; k < options_.nMels; ++k) {
            const float e = energy[static_cast<std::size_t>(k)];
            result.mel[static_cast<std::size_t>(k * result.frames + t)] =
                (std::log(options_.logEpsilon + e) - options_.mean) / options_.std;
        }
    }
    return result;
}

} // namespace norvox
