#pragma once

#include <vector>

namespace norvox {

// The recurrent state of the detector's model between two chunks of one signal: hidden and
// cell state (128 values each) and the last 64 samples of the previous chunk, which the next
// call places in front of its new samples. A plain value; the caller carries it from call to
// call (VadResult::outputState), so one detector can serve several signals.
struct VadState {
    static constexpr int stateLength = 128;  // values of the hidden and of the cell state
    static constexpr int contextLength = 64; // samples of the previous chunk fed in front

    std::vector<float> hiddenState;
    std::vector<float> cellState;
    std::vector<float> context;

    // 128 zeros, 128 zeros and 64 zeros: the state before the first chunk.
    static VadState initial();

    friend bool operator==(const VadState&, const VadState&) = default;
};

} // namespace norvox
