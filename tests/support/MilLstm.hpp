#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport::mil {

// One forward LSTM layer (MIL `lstm`: time-major, batch 1, gates in the order input, forget,
// output, cell; sigmoid gates, tanh cell and output) as MIL and in plain loops. Input and
// recurrent weights come from `noise` with ranges of their own, so a test can keep the gates
// away from saturation while every weight still counts.
class Lstm {
public:
    Lstm(int inputs, int hidden, std::uint64_t seed, double inputRange, double hiddenRange);

    // The hidden and cell state, `hidden` values each.
    struct State {
        std::vector<double> h, c;
    };
    State zeroState() const;

    struct Outputs {
        std::string sequence; // [steps, 1, hidden]: the hidden state after every step
        std::string h, c;     // [1, hidden]: the state after the last step
    };
    // The statements on x [steps, 1, inputs] from the states h0 and c0 ([1, hidden] each).
    Outputs write(MilWriter& mil, const std::string& x, const std::string& h0, const std::string& c0,
                  std::int64_t steps) const;
    // Runs the rows of x (steps × inputs) from `state`, which ends as the last step's; gives the
    // hidden state of every step (steps × hidden).
    Matrix apply(const Matrix& x, State& state) const;

    int inputs() const { return inputs_; }
    int hidden() const { return hidden_; }

private:
    int inputs_, hidden_;
    std::vector<double> inputWeight_, hiddenWeight_, bias_; // [4H, I], [4H, H], [4H]
};

} // namespace testsupport::mil
