#pragma once

#include "platform/dsp/DftSetup.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace norvox {

// The Cohere encoder's front end: 16 kHz samples to normalised log-mel features (pre-emphasis,
// a centred short-time DFT with a symmetric Hann window zero-padded to a power-of-two size, a
// magnitude spectrum raised to a power, a Slaney mel filterbank, a guarded natural logarithm,
// and per-band mean and variance normalisation over the frames of real audio), and the fitting
// of a feature matrix to the encoder's frame count. Immutable after construction; compute()
// may run on several threads at once.
class CohereMelSpectrogram {
public:
    // No member has a default: the caller chooses every value (CohereAsrConfig::MelSpec holds
    // the model's).
    struct Config {
        int sampleRate;     // samples per second; places the filterbank (Hz)
        int winLength;      // analysis window (samples), 2 to 2^20
        int hopLength;      // samples between frame starts, at least 1
        int nMels;          // mel bands, the output's rows
        float fMin;         // lowest filterbank frequency (Hz)
        float fMax;         // highest filterbank frequency (Hz)
        float preemph;      // pre-emphasis coefficient; 0 turns it off
        float magPower;     // exponent of each spectral magnitude (2: power spectrum)
        float logZeroGuard; // added to every mel energy before the logarithm
        float cmvnEpsilon;  // added to each band's standard deviation before dividing
    };

    struct Output {
        std::vector<std::vector<float>> mel; // nMels rows of one value per frame
        int validFrames = 0;                 // frames that hold real audio
    };

    // A matrix fitted to a fixed frame count and its valid frames within it.
    struct Fitted {
        std::vector<std::vector<float>> mel;
        int featureLength = 0;
    };

    // Throws std::invalid_argument naming the field for a hop below 1 or a window outside 2 to
    // 2^20 samples, and std::runtime_error "vDSP.FFT setup failed for n=<size>" when no DFT of
    // the size can be prepared.
    explicit CohereMelSpectrogram(Config config);

    const Config& config() const { return config_; }
    int nFFT() const { return nFFT_; }
    // The window centred in nFFT values.
    const std::vector<float>& paddedWindow() const { return paddedWindow_; }

    Output compute(std::span<const float> audio) const;
    // max(count, 0) / hopLength: the valid frames of that many samples.
    int validFrameCount(std::int64_t samples) const;

    // Cuts or zero-pads every row to `fixedFrames`; the feature length is min(fixedFrames, validFrames).
    static Fitted padOrTruncate(std::vector<std::vector<float>> mel, int validFrames, int fixedFrames);

private:
    static std::vector<std::vector<float>> slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin, float fMax);
    // Buffers of one compute() call, reused for every frame.
    struct Scratch {
        std::vector<float> windowed, zeros, real, imaginary, bins;
    };
    // The magnitude spectrum (nFFT / 2 + 1 bins, raised to magPower) of one frame, into scratch.bins.
    void spectrum(const float* segment, Scratch& scratch) const;

    Config config_;
    int nFFT_ = 1;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> melFilter_;
    std::unique_ptr<platform::dsp::DftSetup> dft_;
};

} // namespace norvox
