#pragma once

#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace norvox {

// The mel front end of the unified encoders for one window of a fixed length: the log-mel
// spectrogram of the whole (zero-padded) window, normalised per band over its real frames, the
// padded tail set to zero. The spectrogram settings are the shared ones (512-point FFT, hop
// 160, 400-sample symmetric Hann window, pre-emphasis 0.97, log(power + 2^-24), 0 to 8000 Hz).
// Not thread-safe: the spectrogram reuses its scratch buffers, so one extractor serves one caller.
class UnifiedMelExtractor {
public:
    struct Features {
        std::shared_ptr<platform::coreml::MLMultiArray> mel;    // float32 [1, nMels, totalFrames]
        std::shared_ptr<platform::coreml::MLMultiArray> length; // int32 [1]: the valid frames
    };

    // Throws std::invalid_argument for fewer than one band or a window below one sample.
    UnifiedMelExtractor(int nMels, std::int64_t windowSamples);

    // `window` holds windowSamples() samples, the first `validCount` real. Valid frames:
    // min(totalFrames, validCount / 160); below one, every value is 0 and the length 0.
    Features features(std::span<const float> window, std::int64_t validCount);

    int nMels() const { return nMels_; }
    int hopLength() const { return hopLength_; }
    std::int64_t windowSamples() const { return windowSamples_; }
    // windowSamples / 160 + 1.
    std::int64_t totalFrames() const { return totalFrames_; }

private:
    // In place on the frame-major values: (x − mean) / (std + 1e-5) per band over the valid
    // frames (the unbiased variance, divisor 1 for one frame), 0 past them.
    void normalizePerFeature(std::vector<float>& values, std::int64_t validFrames) const;

    AudioMelSpectrogram mel_;
    int nMels_;
    int hopLength_ = 160;
    std::int64_t windowSamples_;
    std::int64_t totalFrames_;
};

} // namespace norvox
