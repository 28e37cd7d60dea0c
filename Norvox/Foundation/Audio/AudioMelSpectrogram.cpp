/*
 * Turns audio samples into log-mel spectrogram frames. The constructor prepares the window, the
 * triangular mel filters and the DFT; after that each frame is windowed, transformed to a power
 * spectrum, weighted by the filters and passed through a logarithm. The flat methods share
 * computeFlatFrames, which adds padding and pre-emphasis and works in member scratch buffers, so
 * such calls on one instance must not overlap. compute() uses local buffers instead and returns
 * one row per band, without padding or pre-emphasis.
 */
#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace norvox {
namespace {

// 6.283185 as written, one unit in the last place below the float nearest 2π.
constexpr float twoPi = 6.283185f;

// Slaney mel scale, single precision.
constexpr float fSp = 200.0f / 3.0f;
constexpr float minLogHz = 1000.0f;
// The mel value where the scale turns from linear to logarithmic: 1000 / (200 / 3) = 15.
constexpr float minLogMel = minLogHz / fSp;
// Above that point, 27 mels span a frequency factor of 6.4, so 6400 Hz lies at 15 + 27 = 42 mels.
const float logStep = std::log(6.4f) / 27.0f;

float hzToMel(float hz) { return hz >= minLogHz ? std::log(hz / minLogHz) / logStep + minLogMel : hz / fSp; }

// The inverse of hzToMel; both switch branches at the same point, 1000 Hz or 15 mels, so that
// values survive the way there and back apart from rounding.
float melToHz(float mel) { return mel >= minLogMel ? std::exp((mel - minLogMel) * logStep) * minLogHz : mel * fSp; }

void require(bool condition, const std::string& what) {
    if (!condition) throw std::invalid_argument("AudioMelSpectrogram: " + what);
}

// Integer rounding for a value of at least 0 and a positive multiple: 101 with multiple 16 gives
// 116 / 16 = 7, then 112.
std::int64_t roundUp(std::int64_t value, std::int64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

} // namespace

std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
    if (length <= 0) return {};
    // A symmetric window of one sample would divide 0 by 0; its only sample is the peak.
    if (length == 1 && !periodic) return {1.0f};
    // A periodic window leaves out the closing zero: length 4 gives about 0, 0.5, 1, 0.5. A
    // symmetric one of length 5 gives 0, 0.5, 1, 0.5, 0.
    const auto denominator = static_cast<float>(periodic ? length : length - 1);
    std::vector<float> window(static_cast<std::size_t>(length));
    for (int n = 0; n < length; ++n) {
        window[n] = (1.0f - std::cos((static_cast<float>(n) * twoPi) / denominator)) * 0.5f;
    }
    return window;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                         float fMin, float fMax) {
    // The spectrum of real input mirrors itself, so only the bins from 0 up to half the DFT length
    // are used: 257 for a length of 512.
    const int bins = nFFT / 2 + 1;
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    // Each band needs a left edge, a centre and a right edge, and neighbours share them, so nMels
    // bands take nMels + 2 points, evenly spaced in mels and then turned back into Hz.
    std::vector<float> edges(static_cast<std::size_t>(nMels) + 2);
    for (int i = 0; i < nMels + 2; ++i) {
        edges[i] = melToHz(melMin + ((melMax - melMin) * static_cast<float>(i)) / static_cast<float>(nMels + 1));
    }
    std::vector<float> frequencies(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k) {
        frequencies[k] = (static_cast<float>(sampleRate) * static_cast<float>(k)) / static_cast<float>(nFFT);
    }
    std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels), std::vector<float>(bins, 0.0f));
    for (int m = 0; m < nMels; ++m) {
        const float left = edges[m], centre = edges[m + 1], right = edges[m + 2];
        // A triangle of this height has an area of 1 over its width in Hz, so wide high bands do
        // not outweigh narrow low ones.
        const float enorm = 2.0f / (right - left);
        for (int k = 0; k < bins; ++k) {
            const float f = frequencies[k];
            if (left <= f && f < centre) {
                bank[m][k] = (enorm * (f - left)) / (centre - left);
            } else if (centre <= f && f <= right) {
                bank[m][k] = (enorm * (right - f)) / (right - centre);
            }
        }
    }
    return bank;
}

AudioMelSpectrogram::AudioMelSpectrogram(const Options& options, const DftFactory& makeDft)
    : sampleRate_(options.sampleRate), nFFT_(options.nFFT), hopLength_(options.hopLength),
      winLength_(options.winLength), fMax_(static_cast<float>(options.sampleRate) * 0.5f), preemph_(options.preemph),
      logFloor_(options.logFloor), logFloorMode_(options.logFloorMode), nMels_(options.nMels),
      padTo_(std::max(1, options.padTo)), windowPeriodic_(options.windowPeriodic) {
    // The options are checked before any table is built from them, because the sizes and divisors
    // below depend on these values.
    require(sampleRate_ > 0, "the sample rate must be positive");
    require(nMels_ > 0, "the band count must be positive");
    require(nFFT_ > 0, "the DFT length must be positive");
    require(hopLength_ > 0, "the hop length must be positive");
    require(winLength_ >= 0 && winLength_ <= nFFT_, "the window length must lie in 0 ... nFFT");

    hannWindow_ = createHannWindow(winLength_, windowPeriodic_);
    melFilterbank_ = createMelFilterbank(nFFT_, nMels_, sampleRate_, fMin_, fMax_);
    const int bins = nFFT_ / 2 + 1;
    melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels_) * bins);
    for (const auto& row : melFilterbank_) {
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
        // The nonzero bins of a row are kept as a half-open range, so computeFrame can skip the
        // zeros. In a row without weights `first` is the end and `last` the beginning; taking the
        // larger of the two makes the range empty.
        auto first = std::find_if(row.begin(), row.end(), [](float w) { return w != 0.0f; });
        auto last = std::find_if(row.rbegin(), row.rend(), [](float w) { return w != 0.0f; }).base();
        bandBins_.emplace_back(static_cast<int>(first - row.begin()),
                               static_cast<int>(std::max(first, last) - row.begin()));
    }
    // The factory may give no transform; spectra then stay zero and each band gets the logarithm
    // of the floor.
    fftSetup_ = makeDft(static_cast<std::size_t>(nFFT_));
    const auto n = static_cast<std::size_t>(nFFT_);
    realIn_.assign(n, 0.0f);
    imagIn_.assign(n, 0.0f);
    realOut_.assign(n, 0.0f);
    imagOut_.assign(n, 0.0f);
    powerSpec_.assign(static_cast<std::size_t>(bins), 0.0f);
    imagSq_.assign(static_cast<std::size_t>(bins), 0.0f);
    frame_.assign(n, 0.0f);
    logMel_.assign(static_cast<std::size_t>(nMels_), 0.0f);
}

float AudioMelSpectrogram::logOf(float energy) const {
    // Additive mode shifts every energy by the floor, while the other mode replaces only energies
    // at or below it. With a positive floor both keep log from seeing 0 for a silent frame.
    if (logFloorMode_ == LogFloorMode::additive) return std::log(energy + logFloor_);
    return std::log(energy <= logFloor_ ? logFloor_ : energy);
}

void AudioMelSpectrogram::powerSpectrumInPlace() {
    if (!fftSetup_) return; // stays all zeros
    // The input is copied and the imaginary part cleared for each frame, so nothing left in these
    // buffers by an earlier transform can reach this one.
    std::copy(frame_.begin(), frame_.end(), realIn_.begin());
    std::fill(imagIn_.begin(), imagIn_.end(), 0.0f);
    fftSetup_->execute(realIn_.data(), imagIn_.data(), realOut_.data(), imagOut_.data());
    for (std::size_t k = 0; k < powerSpec_.size(); ++k) {
        powerSpec_[k] = realOut_[k] * realOut_[k];
        imagSq_[k] = imagOut_[k] * imagOut_[k];
    }
    for (std::size_t k = 0; k < powerSpec_.size(); ++k)
        powerSpec_[k] += imagSq_[k];
}

void AudioMelSpectrogram::computeFrame(const std::vector<float>& padded, std::int64_t frameIndex) {
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    // A window shorter than the DFT sits in the middle of the frame: with lengths 400 and 512 it
    // starts at 56, and the audio is read from the same shifted position.
    const std::int64_t offset = (nFFT_ - winLength_) / 2;
    const std::int64_t start = frameIndex * hopLength_ + offset;
    // Near the end fewer samples remain than the window needs, and the rest of the frame stays
    // zero. The count can be negative when a caller asks for more frames than the audio fills; the
    // loop then does not run.
    const std::int64_t count = std::min<std::int64_t>(static_cast<std::int64_t>(padded.size()) - start, winLength_);
    for (std::int64_t j = 0; j < count; ++j)
        frame_[offset + j] = padded[start + j] * hannWindow_[j];
    powerSpectrumInPlace();
    const std::size_t bins = powerSpec_.size();
    for (int m = 0; m < nMels_; ++m) {
        const float* weights = melFilterbankFlat_.data() + m * bins;
        float energy = 0;
        for (int k = bandBins_[m].first; k < bandBins_[m].second; ++k)
            energy += weights[k] * powerSpec_[k];
        logMel_[m] = logOf(energy);
    }
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatFrames(std::span<const float> audio,
                                                                       float lastAudioSample, PaddingMode paddingMode,
                                                                       std::optional<int> expectedFrameCount,
                                                                       bool alwaysPreemphasize, Layout layout) {
    const auto n = static_cast<std::int64_t>(audio.size());
    // For 16,000 samples, a DFT of 512, a window of 400 and a hop of 160, centre mode gives 16,112
    // / 160 + 1 = 101 frames, and the other mode 15,488 / 160 + 1 = 97.
    std::int64_t frames = paddingMode == PaddingMode::center ? (n + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1
                                                             : std::max<std::int64_t>(0, (n - nFFT_) / hopLength_ + 1);
    if (expectedFrameCount) frames = *expectedFrameCount;
    // Without frames the caller still gets one stored column of zeros, marked by a frame count of
    // 0.
    if (frames <= 0 || n == 0) return {std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};
    // Storage is rounded up to a multiple of padTo_, which the constructor keeps at 1 or more. The
    // added frames hold plain zeros, not the logarithm of the floor.
    const std::int64_t stored = roundUp(frames, padTo_);

    const std::int64_t left = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
    std::vector<float> padded(static_cast<std::size_t>(n + 2 * left), 0.0f);
    if (preemph_ != 0 || alwaysPreemphasize) {
        // The first sample has no predecessor in this block, so the caller supplies the last
        // sample of the block before it; that keeps the filter continuous when audio arrives in
        // pieces.
        padded[left] = audio[0] - lastAudioSample * preemph_;
        for (std::int64_t t = 1; t < n; ++t)
            padded[left + t] = audio[t] - preemph_ * audio[t - 1];
    } else {
        std::copy(audio.begin(), audio.end(), padded.begin() + left);
    }

    std::vector<float> out(static_cast<std::size_t>(stored * nMels_), 0.0f);
    for (std::int64_t i = 0; i < frames; ++i) {
        computeFrame(padded, i);
        for (int m = 0; m < nMels_; ++m) {
            // For 80 bands and 112 stored frames, band 2 of frame 5 lands at 5 * 80 + 2 = 402 in
            // frame-major order and at 2 * 112 + 5 = 229 in the other. The second form steps by
            // `stored`, not `frames`, so that padding stays at the end of each band.
            const std::int64_t at = layout == Layout::frameMajor ? i * nMels_ + m : m * stored + i;
            out[static_cast<std::size_t>(at)] = logMel_[m];
        }
    }
    return {std::move(out), static_cast<int>(frames), static_cast<int>(stored)};
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int> expectedFrameCount) {
    return computeFlatFrames(audio, lastAudioSample, paddingMode, expectedFrameCount, false, Layout::frameMajor);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    // Pre-emphasis is forced on here, whereas computeFlatTransposed applies it only for a nonzero
    // coefficient.
    return computeFlatFrames(audio, lastAudioSample, PaddingMode::center, std::nullopt, true, Layout::melMajor);
}

AudioMelSpectrogram::Result AudioMelSpectrogram::compute(std::span<const float> audio) const {
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t frames = (n - winLength_) / hopLength_ + 1;
    if (frames <= 0) return {};
    const auto size = static_cast<std::size_t>(nFFT_);
    const std::size_t bins = size / 2 + 1;
    std::vector<std::vector<float>> matrix(static_cast<std::size_t>(nMels_),
                                           std::vector<float>(static_cast<std::size_t>(frames)));
    std::vector<float> frame(size), zeros(size, 0.0f), re(size), im(size), power(bins);
    for (std::int64_t i = 0; i < frames; ++i) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        // The window starts at the frame's first position here instead of being centred in the DFT
        // length. The check against n covers audio shorter than one window: 300 samples with a
        // window of 400 and a hop of 160 give one frame, with zeros after the audio ends.
        for (std::int64_t j = 0; j < winLength_ && i * hopLength_ + j < n; ++j) {
            frame[j] = audio[i * hopLength_ + j] * hannWindow_[j];
        }
        std::fill(power.begin(), power.end(), 0.0f);
        if (fftSetup_) {
            fftSetup_->execute(frame.data(), zeros.data(), re.data(), im.data());
            for (std::size_t k = 0; k < bins; ++k)
                power[k] = re[k] * re[k] + im[k] * im[k];
        }
        for (int m = 0; m < nMels_; ++m) {
            const auto& row = melFilterbank_[m];
            float energy = 0;
            // Runs over the whole filter row; the zero weights outside the band add nothing, so
            // the stored bin ranges are not needed.
            for (std::size_t k = 0; k < std::min(row.size(), bins); ++k)
                energy += row[k] * power[k];
            matrix[m][i] = logOf(energy);
        }
    }
    return {{std::move(matrix)}, static_cast<int>(frames)};
}

} // namespace norvox
