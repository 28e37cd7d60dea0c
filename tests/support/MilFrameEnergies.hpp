#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport::mil {

// The framing layer of the test networks' audio front ends, as MIL and in plain loops: a
// filter bank (a strided conv of `taps` taps every `step` samples into `channels`), the mean of
// the squared outputs over `pool` steps every `hop` steps (a frame's energy, steady over a steady
// tone), log(1 + e), and a layer norm over the channels (so loudness does not swamp the
// spectrum's shape). Frames are time-major.
class FrameEnergies {
public:
    struct Geometry {
        std::int64_t taps, step, pool, hop, channels;
    };

    FrameEnergies(Geometry geometry, std::uint64_t seed);

    // The statements on `signal` [batch, 1, samples]; gives [batch, frames, channels] (dimensions
    // of -1 are flexible).
    std::string write(MilWriter& mil, const std::string& signal, std::int64_t batch, std::int64_t frames) const;
    // The frames × channels of one signal.
    Matrix apply(const std::vector<double>& samples) const;

    std::int64_t channels() const { return geometry_.channels; }

private:
    Geometry geometry_;
    std::vector<double> weight_, bias_;
    LayerNorm norm_;
};

} // namespace testsupport::mil
