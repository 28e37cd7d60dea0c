/*
 * Turns audio samples into log mel bands, normalised band by band over the valid frames. The
 * constructor checks the configuration and prepares the window, the mel filter and the DFT. After
 * that, compute only reads them and keeps its working buffers in a Scratch of its own, which
 * spectrum refills for each frame. padOrTruncate is a separate last step that gives the bands a
 * fixed number of frames.
 */
#include "Norvox/ASR/Offline/CohereMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace norvox {
namespace {

constexpr int maximumWindow = 1 << 20;
// The mel scale is linear below 1000 Hz and logarithmic above. Both branches meet at 15 mel (1000
// / 66.67), and 6400 Hz lies 27 steps higher, at 42 mel.
constexpr float logStep = 0.06875177f;   // ln(6.4) / 27
constexpr float linearStep = 66.666664f; // 200 / 3

float hzToMel(float hz) { return hz >= 1000.0f ? 15.0f + std::log(hz / 1000.0f) / logStep : hz / linearStep; }
float melToHz(float mel) { return mel >= 15.0f ? 1000.0f * std::exp((mel - 15.0f) * logStep) : mel * linearStep; }

// Runs in the constructor's initialiser list, so a bad value throws before any buffer is sized.
// Later code divides by hopLength and by winLength - 1, hence the lower limits.
CohereMelSpectrogram::Config checked(CohereMelSpectrogram::Config config) {
    if (config.hopLength < 1) {
        throw std::invalid_argument("CohereMelSpectrogram: hopLength must be at least 1, got " +
                                    std::to_string(config.hopLength));
    }
    if (config.winLength < 2 || config.winLength > maximumWindow) {
        throw std::invalid_argument("CohereMelSpectrogram: winLength must be 2 to " + std::to_string(maximumWindow) +
                                    ", got " + std::to_string(config.winLength));
    }
    if (config.nMels < 0) {
        throw std::invalid_argument("CohereMelSpectrogram: nMels must not be negative, got " +
                                    std::to_string(config.nMels));
    }
    return config;
}

} // namespace

CohereMelSpectrogram::CohereMelSpectrogram(Config config) : config_(checked(config)) {
    while (nFFT_ < config_.winLength)
        nFFT_ *= 2;
    const auto window = static_cast<std::size_t>(config_.winLength);
    paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
    // Centres the window in the DFT frame with zeros around it: 400 samples in a frame of 512
    // start at offset 56.
    const auto offset = (static_cast<std::size_t>(nFFT_) - window) / 2;
    for (std::size_t n = 0; n < window; ++n) {
        paddedWindow_[offset + n] =
            0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(n) / static_cast<float>(window - 1)));
    }
    melFilter_ = slaneyMelFilter(config_.sampleRate, nFFT_, config_.nMels, config_.fMin, config_.fMax);
    dft_ = platform::dsp::DftSetup::make(static_cast<std::size_t>(nFFT_));
    if (!dft_) throw std::runtime_error("vDSP.FFT setup failed for n=" + std::to_string(nFFT_));
}

std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin,
                                                                      float fMax) {
    const auto bins = static_cast<std::size_t>(nFFT) / 2 + 1;
    std::vector<float> frequencies(bins);
    for (std::size_t k = 0; k < bins; ++k)
        frequencies[k] = static_cast<float>(k) * static_cast<float>(sampleRate) / static_cast<float>(nFFT);
    const float melMin = hzToMel(fMin), melMax = hzToMel(fMax);
    // nMels + 2 points evenly spaced in mel bound the triangles. Band j rises from point j to j +
    // 1 and falls to j + 2, so neighbouring bands overlap.
    const float step = (melMax - melMin) / static_cast<float>(nMels + 1);
    std::vector<float> points(static_cast<std::size_t>(nMels) + 2);
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = melToHz(melMin + static_cast<float>(i) * step);

    std::vector<std::vector<float>> filter(static_cast<std::size_t>(nMels), std::vector<float>(bins, 0.0f));
    for (std::size_t j = 0; j < filter.size(); ++j) {
        const float lower = points[j], centre = points[j + 1], upper = points[j + 2];
        // The floor of 1e-10 prevents a division by zero when neighbouring points coincide.
        const float rising = centre - lower > 1e-10f ? centre - lower : 1e-10f;
        const float falling = upper - centre > 1e-10f ? upper - centre : 1e-10f;
        // Scales each triangle to unit area in Hz, so that the wide upper bands do not outweigh
        // the narrow lower ones.
        const float area = upper - lower > 1e-10f ? 2.0f / (upper - lower) : 2e10f;
        for (std::size_t k = 0; k < bins; ++k) {
            const float f = frequencies[k];
            if (f < lower || f > upper) continue;
            filter[j][k] = (f <= centre ? (f - lower) / rising : (upper - f) / falling) * area;
        }
    }
    return filter;
}

// Reads nFFT_ samples from segment. The input is real, so the upper half of the DFT mirrors the
// lower and n / 2 + 1 bins are enough.
void CohereMelSpectrogram::spectrum(const float* segment, Scratch& scratch) const {
    const auto n = static_cast<std::size_t>(nFFT_);
    for (std::size_t i = 0; i < n; ++i)
        scratch.windowed[i] = segment[i] * paddedWindow_[i];
    dft_->execute(scratch.windowed.data(), scratch.zeros.data(), scratch.real.data(), scratch.imaginary.data());
    const auto& re = scratch.real;
    const auto& im = scratch.imaginary;
    const auto half = n / 2;
    // The DFT has the plain scale; DC and Nyquist of a real frame are real.
    scratch.bins[0] = std::pow(std::abs(re[0]), config_.magPower);
    scratch.bins[half] = std::pow(std::abs(re[half]), config_.magPower);
    for (std::size_t k = 1; k < half; ++k)
        scratch.bins[k] = std::pow(std::sqrt(re[k] * re[k] + im[k] * im[k]), config_.magPower);
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
    const auto n = static_cast<std::size_t>(nFFT_);
    const auto hop = static_cast<std::size_t>(config_.hopLength);
    // Half a frame of zeros on either side centres frame t on sample t * hop.
    std::vector<float> padded(audio.size() + n, 0.0f);
    auto* emphasised = padded.data() + n / 2;
    if (config_.preemph != 0.0f && audio.size() >= 2) {
        emphasised[0] = audio[0];
        // Uses the original previous sample, not the emphasised one; the first sample has no
        // predecessor and stays as it is.
        for (std::size_t i = 1; i < audio.size(); ++i)
            emphasised[i] = audio[i] - config_.preemph * audio[i - 1];
    } else {
        std::copy(audio.begin(), audio.end(), emphasised);
    }

    // Equals audio.size() / hop + 1, so the last frame still ends inside padded: 16000 samples
    // with a hop of 160 give 101 frames. Empty audio gives one.
    const auto frames = (padded.size() - n) / hop + 1;
    const auto bands = melFilter_.size();
    Output output;
    output.mel.assign(bands, std::vector<float>(frames, 0.0f));
    Scratch scratch{std::vector<float>(n), std::vector<float>(n, 0.0f), std::vector<float>(n), std::vector<float>(n),
                    std::vector<float>(n / 2 + 1)};
    const auto& bins = scratch.bins;
    for (std::size_t t = 0; t < frames; ++t) {
        spectrum(padded.data() + t * hop, scratch);
        for (std::size_t m = 0; m < bands; ++m) {
            float energy = 0;
            for (std::size_t k = 0; k < bins.size(); ++k)
                energy += melFilter_[m][k] * bins[k];
            output.mel[m][t] = std::log(energy + config_.logZeroGuard);
        }
    }

    // One less than frames, so the last frame is left out of the statistics and zeroed below.
    const auto valid = audio.size() / hop;
    output.validFrames =
        static_cast<int>(std::min<std::size_t>(valid, static_cast<std::size_t>(std::numeric_limits<int>::max())));
    for (auto& band : output.mel) {
        // A single valid frame keeps its plain log value, because the deviation divides by valid -
        // 1.
        if (valid > 1) {
            double sum = 0;
            for (std::size_t t = 0; t < valid; ++t)
                sum += band[t];
            const double mean = sum / static_cast<double>(valid);
            double squares = 0;
            for (std::size_t t = 0; t < valid; ++t)
                squares += (band[t] - mean) * (band[t] - mean);
            // Sample deviation: the values 1, 2, 3 have mean 2 and deviation 1, and become about
            // -1, 0, 1. In a constant band cmvnEpsilon keeps the divisor from being zero.
            double deviation = std::sqrt(squares / static_cast<double>(valid - 1));
            if (!std::isfinite(deviation)) deviation = 0;
            for (std::size_t t = 0; t < valid; ++t)
                band[t] = static_cast<float>((band[t] - mean) / (deviation + config_.cmvnEpsilon));
        }
        std::fill(band.begin() + static_cast<std::ptrdiff_t>(std::min(valid, frames)), band.end(), 0.0f);
    }
    return output;
}

// Must use the same rounding as valid in compute; 16000 samples with a hop of 160 give 100.
// Negative counts are taken as 0.
int CohereMelSpectrogram::validFrameCount(std::int64_t samples) const {
    return static_cast<int>(std::max<std::int64_t>(samples, 0) / config_.hopLength);
}

CohereMelSpectrogram::Fitted CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel, int validFrames,
                                                                 int fixedFrames) {
    if (mel.empty()) return {std::move(mel), 0};
    const auto fixed = static_cast<std::size_t>(std::max(fixedFrames, 0));
    // The length counts real frames only: with 3500 fixed frames, 3000 valid ones give 3000 and
    // 4000 give 3500.
    const int featureLength = std::min(fixedFrames, validFrames);
    for (auto& row : mel)
        row.resize(fixed, 0.0f);
    return {std::move(mel), featureLength};
}

} // namespace norvox
