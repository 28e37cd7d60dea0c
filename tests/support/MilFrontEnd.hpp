#pragma once

#include "tests/support/MilBundle.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport::mil {

// A waveform front end as an ML Program, in the place of the speech models' feature front ends
// (the FSMN and CAM++ preprocessors): "waveform" fp32 [1, n] → "features" fp32 [1, frames,
// channels], frames = (n − window) / hop + 1. Each frame of `window` samples, every `hop`
// samples, is projected on `channels` filters of unit scale (a strided convolution) and taken as
// log(1 + e²). reference() computes the same in double loops.
struct MilFrontEnd {
    int window = 160;
    int hop = 160;
    int channels = 400;

    std::vector<double> filters() const; // channels × window, row-major
    // The program: its one function takes "waveform" and gives "features".
    MilWriter program() const;
    // The features of `waveform`, frames × channels, row-major.
    std::vector<double> reference(const std::vector<double>& waveform) const;
};

} // namespace testsupport::mil
