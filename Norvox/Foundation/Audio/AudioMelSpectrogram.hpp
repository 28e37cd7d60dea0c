#pragma once

#include "platform/dsp/DftSetup.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace norvox {

// The log-mel front end: pre-emphasis, centred zero padding, a Hann window of winLength centred
// in an nFFT-point frame, power spectrum, Slaney-scale mel filterbank with area normalisation
// and a natural log with a floor, all in single precision. Window, filterbank and DFT setup are
// made once; the flat operations reuse per-instance scratch buffers and allocate nothing per
// frame, so they must not run concurrently on one instance. compute() touches no scratch and
// may run on any thread.
class AudioMelSpectrogram {
public:
    enum class LogFloorMode { additive, clamped };
    enum class PaddingMode { center, prePadded };

    static constexpr float defaultPreemph = 0.97f;

    struct Options {
        int sampleRate = 16000;          // Hz
        int nMels = 128;                 // mel bands
        int nFFT = 512;                  // DFT and frame length, samples
        int hopLength = 160;             // between frame starts, samples
        int winLength = 400;             // Hann window length, samples (at most nFFT)
        float preemph = defaultPreemph;  // pre-emphasis coefficient; 0 turns it off
        int padTo = 1;                   // flat frame counts round up to a multiple of this
        float logFloor = 5.9604645e-08f; // 2^-24, added to or clamping the energies
        LogFloorMode logFloorMode = LogFloorMode::additive;
        bool windowPeriodic = false; // periodic or symmetric Hann window
    };

    // Makes the DFT setup of a length, or none when that length cannot be served.
    using DftFactory = std::function<std::unique_ptr<platform::dsp::DftSetup>(std::size_t)>;

    // Throws std::invalid_argument for a configuration that describes no spectrogram (a rate,
    // band count, DFT length or hop below 1, or a window outside 0 ... nFFT).
    AudioMelSpectrogram() : AudioMelSpectrogram(Options{}) {}
    explicit AudioMelSpectrogram(const Options& options, const DftFactory& makeDft = &platform::dsp::DftSetup::make);

    int nFFT() const { return nFFT_; }
    int hopLength() const { return hopLength_; }
    int winLength() const { return winLength_; }
    int nMels() const { return nMels_; }
    const std::vector<std::vector<float>>& getFilterbank() const { return melFilterbank_; }
    const std::vector<float>& getHannWindow() const { return hannWindow_; }
    bool hasDftSetup() const { return fftSetup_ != nullptr; }

    static std::vector<float> createHannWindow(int length, bool periodic);
    // nMels rows of nFFT / 2 + 1 weights.
    static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                               float fMax);

    struct Result {
        std::vector<std::vector<std::vector<float>>> mel; // one nMels × frames matrix, band-major
        int melLength = 0;
    };
    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0; // frames computed
        int numFrames = 0; // frames stored (melLength rounded up to padTo)
    };

    // No padding, no pre-emphasis, window not centred.
    Result compute(std::span<const float> audio) const;
    // Centre-padded, mel-major: mel[m × numFrames + i].
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample);
    // Frame-major: mel[i × nMels + m]. `lastAudioSample` is the sample before `audio` in the
    // stream (0 at its start); an expected frame count replaces the computed one.
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                                     std::optional<int> expectedFrameCount = std::nullopt);
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample) {
        return computeFlatTransposed(audio, lastAudioSample, PaddingMode::center);
    }

private:
    enum class Layout { melMajor, frameMajor };
    FlatResult computeFlatFrames(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                                 std::optional<int> expectedFrameCount, bool alwaysPreemphasize, Layout layout);
    // Log-mel values of frame i of the padded signal into logMel_.
    void computeFrame(const std::vector<float>& padded, std::int64_t frameIndex);
    void powerSpectrumInPlace();
    float logOf(float energy) const;

    int sampleRate_;
    int nFFT_;
    int hopLength_;
    int winLength_;
    float fMin_ = 0;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    int nMels_;
    int padTo_;
    bool windowPeriodic_;
    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    // Per band, the bins [first, end) outside which its weights are 0: the product skips them.
    std::vector<std::pair<int, int>> bandBins_;
    std::unique_ptr<platform::dsp::DftSetup> fftSetup_;
    std::vector<float> realIn_, imagIn_, realOut_, imagOut_;
    std::vector<float> powerSpec_, imagSq_;
    std::vector<float> frame_;
    std::vector<float> logMel_;
};

} // namespace norvox
