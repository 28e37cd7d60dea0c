#pragma once

#include "tests/support/MilFrameEnergies.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport::mil {

// The segmentation network both diarizer pipelines' tests use, as MIL and in plain loops: 10 s
// windows of 16 kHz audio to 589 frames of scores for the seven powerset classes (frame
// energies of about 991 samples every 270, from a bank sampled at 1.6 kHz so a steady tone gives
// steady frames, a dense layer and a log-softmax).
class PowersetSegmentation {
public:
    static constexpr std::int64_t samples = 160000;
    static constexpr std::int64_t frames = 589;
    static constexpr std::int64_t classes = 7;
    // The local speakers active in each class.
    static constexpr std::array<std::array<int, 3>, classes> speakers{
        {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}}};

    PowersetSegmentation(std::uint64_t framesSeed, std::uint64_t classesSeed);

    // The statements on `audio` [batch, 1, 160000] (batch -1: flexible); gives the log
    // probabilities [batch, 589, 7] under `output`.
    std::string write(MilWriter& mil, const std::string& audio, std::int64_t batch, const std::string& output) const;
    // The 589 × 7 log probabilities of one window.
    Matrix apply(const std::vector<double>& window) const;

    // The frame geometry, with `channels` of its own, for other networks on the same frames.
    static FrameEnergies::Geometry geometry(std::int64_t channels);

private:
    static constexpr std::int64_t channels = 8;
    FrameEnergies frames_;
    Dense classes_;
};

} // namespace testsupport::mil
