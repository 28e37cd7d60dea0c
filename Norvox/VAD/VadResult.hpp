#pragma once

#include "Norvox/VAD/VadState.hpp"

namespace norvox {

// What the detector says about one 4096-sample chunk. A plain value.
struct VadResult {
    float probability = 0;      // speech probability as the model gives it
    bool isVoiceActive = false; // probability >= VadConfig::defaultThreshold
    double processingTime = 0;  // wall time of the call, seconds
    VadState outputState;       // state to pass with the next chunk of the same signal
};

} // namespace norvox
