/*
 * Computes the mel features of one chunk and transposes them into the array layout the encoder
 * takes.
 */
#include "Norvox/Streaming/NemotronMelExtractor.hpp"

#include "Norvox/Streaming/StreamingMelOptions.hpp"

namespace norvox {

NemotronMelExtractor::NemotronMelExtractor(int nMels) : mel_(streamingMelOptions(nMels)), nMels_(nMels) {}

std::shared_ptr<platform::coreml::MLMultiArray> NemotronMelExtractor::melSpectrogram(std::span<const float> samples) {
    const auto features =
        mel_.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
    const std::int64_t frames = features.numFrames;
    auto array = std::make_shared<platform::coreml::MLMultiArray>(
        platform::coreml::MLMultiArray::Shape{1, nMels_, frames}, platform::coreml::MLMultiArrayDataType::float32);
    // Frame-major features into band-major storage.
    auto* out = static_cast<float*>(array->dataPointer());
    // Band m of frame f moves from f * nMels + m to m * frames + f: with 128 bands and 10 frames,
    // band 2 of frame 3 goes from 386 to 23. The writes treat the storage as densely packed.
    for (std::int64_t f = 0; f < frames; ++f) {
        for (std::int64_t m = 0; m < nMels_; ++m)
            out[m * frames + f] = features.mel[static_cast<std::size_t>(f * nMels_ + m)];
    }
    return array;
}

} // namespace norvox
