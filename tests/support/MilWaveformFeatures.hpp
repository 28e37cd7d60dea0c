#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport::mil {

// The feature front end the Paraformer and SenseVoice preprocessors share, as an ML Program and
// in plain loops: "waveform" fp32 [1, N] (samples × 32768) to "features" fp32 [1, T, 560], one
// frame per 960 samples (T = (N − 400) / 960 + 1): a strided conv of 400 taps into 16 channels,
// log(1 + y²), a layer norm over the channels (so loudness does not swamp the spectrum's shape),
// a dense layer to 560 values and a layer norm.
class WaveformFeatures {
public:
    static constexpr std::int64_t width = 560; // values per frame
    static constexpr std::int64_t window = 400;
    static constexpr std::int64_t hop = 960;

    explicit WaveformFeatures(std::uint64_t seed);

    std::filesystem::path write(const std::filesystem::path& folder, const std::string& name) const;
    // The frames of `samples` (already scaled), T × 560.
    Matrix apply(const std::vector<double>& samples) const;

private:
    static constexpr std::int64_t channels = 16;
    std::vector<double> convWeight_, convBias_;
    LayerNorm channelNorm_;
    Dense widen_;
    LayerNorm norm_;
};

} // namespace testsupport::mil
