#pragma once

#include "tests/support/MilFrameEnergies.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport::mil {

// The feature front end the Paraformer and SenseVoice preprocessors share, as an ML Program and
// in plain loops: "waveform" fp32 [1, N] (samples × 32768) to "features" fp32 [1, T, 560], one
// frame of 400 samples every 960: frame energies in 16 channels, a dense layer to 560 values and
// a layer norm.
class WaveformFeatures {
public:
    static constexpr std::int64_t width = 560; // values per frame

    explicit WaveformFeatures(std::uint64_t seed);

    std::filesystem::path write(const std::filesystem::path& folder, const std::string& name) const;
    // The frames of `samples` (already scaled), T × 560.
    Matrix apply(const std::vector<double>& samples) const;

private:
    FrameEnergies energies_;
    Dense widen_;
    LayerNorm norm_;
};

} // namespace testsupport::mil
