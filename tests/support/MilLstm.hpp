#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One LSTM layer of one step over a batch of one (MIL `lstm`, gates in the order input, forget,
// output, cell; sigmoid gates, tanh cell and output), in fp32, with weights from `noise` of
// `range`, and the same step in plain double loops.
namespace testsupport::mil {

class Lstm {
public:
    Lstm(int inputs, int hidden, std::uint64_t seed, double range = 1.0);

    struct Written {
        std::string h; // fp32 [1, hidden]
        std::string c; // fp32 [1, hidden]
    };
    // The step on x fp32 [1, 1, inputs] from the states h0 and c0, fp32 [1, hidden].
    Written write(MilWriter& mil, const std::string& x, const std::string& h0, const std::string& c0) const;

    struct State {
        std::vector<double> h, c;
    };
    // The step on x (inputs values) from `state`.
    State apply(const std::vector<double>& x, const State& state) const;

    int hidden() const { return hidden_; }

private:
    int inputs_, hidden_;
    std::vector<double> inputWeight_, hiddenWeight_, bias_;
};

} // namespace testsupport::mil
