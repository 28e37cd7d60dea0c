/*
 * Turns one window of audio into the encoder's mel input and its length. features() computes the
 * spectrogram over the whole window, normalises it by the real frames alone, then transposes it
 * into a new array, so results share no storage between calls.
 */
#include "Norvox/Streaming/UnifiedMelExtractor.hpp"

#include "Norvox/Streaming/StreamingMelOptions.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace norvox {

// The centred spectrogram has one frame more than the hops that fit: 239360 samples give 1497
// frames.
UnifiedMelExtractor::UnifiedMelExtractor(int nMels, std::int64_t windowSamples)
    : mel_(streamingMelOptions(nMels)), nMels_(nMels), windowSamples_(windowSamples),
      totalFrames_(windowSamples / 160 + 1) {
    if (windowSamples < 1) throw std::invalid_argument("a unified mel window needs at least one sample");
}

UnifiedMelExtractor::Features UnifiedMelExtractor::features(std::span<const float> window, std::int64_t validCount) {
    auto flat = mel_.computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                           static_cast<int>(totalFrames_))
                    .mel;
    // Forces the exact size that the loops below index, whatever number of frames came back.
    flat.resize(static_cast<std::size_t>(totalFrames_ * nMels_), 0.0f);
    // A partly filled hop does not count: 16100 real samples give 100 valid frames.
    const auto validFrames = std::clamp<std::int64_t>(validCount / hopLength_, 0, totalFrames_);
    normalizePerFeature(flat, validFrames);

    Features result;
    result.mel =
        std::make_shared<platform::coreml::MLMultiArray>(platform::coreml::MLMultiArray::Shape{1, nMels_, totalFrames_},
                                                         platform::coreml::MLMultiArrayDataType::float32);
    auto* out = static_cast<float*>(result.mel->dataPointer());
    // From frame-major to band-major: with 128 bands and 1497 frames, band 1 of frame 2 moves from
    // index 257 to 1499.
    for (std::int64_t t = 0; t < totalFrames_; ++t) {
        for (std::int64_t m = 0; m < nMels_; ++m)
            out[m * totalFrames_ + t] = flat[static_cast<std::size_t>(t * nMels_ + m)];
    }
    result.length = std::make_shared<platform::coreml::MLMultiArray>(platform::coreml::MLMultiArray::Shape{1},
                                                                     platform::coreml::MLMultiArrayDataType::int32);
    result.length->setValue(0, static_cast<double>(validFrames));
    return result;
}

void UnifiedMelExtractor::normalizePerFeature(std::vector<float>& values, std::int64_t validFrames) const {
    if (validFrames < 1) {
        std::fill(values.begin(), values.end(), 0.0f);
        return;
    }
    const auto at = [&](std::int64_t t, std::int64_t m) -> float& {
        return values[static_cast<std::size_t>(t * nMels_ + m)];
    };
    const float count = static_cast<float>(validFrames);
    // A single frame would otherwise divide by zero; with divisor 1 its deviation is just the
    // small constant and its values become 0.
    const float divisor = validFrames > 1 ? count - 1.0f : 1.0f;
    for (std::int64_t m = 0; m < nMels_; ++m) {
        float sum = 0;
        for (std::int64_t t = 0; t < validFrames; ++t)
            sum += at(t, m);
        const float mean = sum / count;
        float squares = 0;
        for (std::int64_t t = 0; t < validFrames; ++t)
            squares += (at(t, m) - mean) * (at(t, m) - mean);
        // The added constant keeps a band with the same value in every valid frame from dividing
        // by zero.
        const float deviation = std::sqrt(squares / divisor) + 0.00001f;
        // Overwrites the band in place, which is possible only because its mean and deviation are
        // already computed.
        for (std::int64_t t = 0; t < totalFrames_; ++t)
            at(t, m) = t < validFrames ? (at(t, m) - mean) / deviation : 0.0f;
    }
}

} // namespace norvox
