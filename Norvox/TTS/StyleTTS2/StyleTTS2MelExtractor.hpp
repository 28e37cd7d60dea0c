#pragma once

#include "platform/dsp/DftSetup.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace norvox {

// The reference recording as the 80-band log-mel spectrogram the StyleTTS2 reference encoder
// reads: reflect padding by nFFT / 2, a centred periodic Hann window, power spectra every hop,
// an HTK-scale triangular filterbank (built for `filterSampleRate`, so its top edge is half of
// it), then (ln(logEps + energy) - mean) / std. Window, filterbank and transform are made once.
// Immutable after construction: compute() may run on several threads at once.
class StyleTTS2MelExtractor {
public:
    struct Options {
        std::int64_t nFFT = 2048;              // transform size (samples)
        std::int64_t winLength = 1200;         // Hann window length (samples), at most nFFT
        std::int64_t hopLength = 300;          // hop between frames (samples)
        std::int64_t nMels = 80;               // mel bands
        std::int64_t filterSampleRate = 16000; // rate the filterbank is laid out for (Hz)
        float mean = -4.0f;                    // subtracted after the logarithm
        float std = 4.0f;                      // divides after the subtraction
        float logEpsilon = 0.00001f;           // added before the logarithm
    };

    struct Mel {
        std::vector<float> mel; // nMels × frames, band-major
        std::int64_t frames = 0;
    };

    // Throws std::invalid_argument for sizes that are not positive, a window longer than the
    // transform, or a scale that is not finite and positive.
    StyleTTS2MelExtractor(); // the default Options
    explicit StyleTTS2MelExtractor(Options options);

    Mel compute(std::span<const float> audio) const;

    const std::vector<float>& window() const { return window_; }
    const std::vector<float>& melFilterbank() const { return melFilterbankFlat_; }
    std::int64_t nFreqBins() const { return nFreqBins_; }

    static std::vector<float> hannWindowPadded(std::int64_t winLength, std::int64_t nFFT);
    static std::vector<float> htkMelFilterbank(std::int64_t nMels, std::int64_t nFFT, double sampleRate, double fMin,
                                               double fMax);
    static std::vector<float> reflectPad(std::span<const float> input, std::int64_t pad);

private:
    Options options_;
    std::int64_t nFreqBins_;
    std::vector<float> window_;
    std::vector<float> melFilterbankFlat_;
    std::unique_ptr<platform::dsp::DftSetup> fftSetup_;
};

} // namespace norvox
