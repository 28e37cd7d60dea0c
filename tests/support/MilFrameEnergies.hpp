#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport::mil {

// The framing layer of the test networks' audio front ends, as MIL and in plain loops: a
// strided conv of `window` taps every `hop` samples into `channels`, log(1 + y²), and a layer
// norm over the channels (so loudness does not swamp the spectrum's shape). Frames are time-major.
class FrameEnergies {
public:
    FrameEnergies(std::int64_t window, std::int64_t hop, std::int64_t channels, std::uint64_t seed);

    // The statements on `signal` [batch, 1, samples]; gives [batch, frames, channels] (dimensions
    // of -1 are flexible).
    std::string write(MilWriter& mil, const std::string& signal, std::int64_t batch, std::int64_t frames) const;
    // The frames × channels of one signal.
    Matrix apply(const std::vector<double>& samples) const;

    std::int64_t channels() const { return channels_; }

private:
    std::int64_t window_, hop_, channels_;
    std::vector<double> weight_, bias_;
    LayerNorm norm_;
};

} // namespace testsupport::mil
