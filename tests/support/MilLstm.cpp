/*
 * Holds one LSTM layer of noise weights and evaluates it in two ways: `write` hands the weights to
 * MIL as constants of a single `lstm` operation, and `apply` runs the same recurrence in loops.
 * Both read the same three arrays, in which the rows of the four gates lie one gate after another.
 * The state belongs to the caller and `apply` changes it in place, so successive calls continue
 * one sequence.
 */
#include "tests/support/MilLstm.hpp"

#include <cmath>
#include <stdexcept>

namespace testsupport::mil {

Lstm::Lstm(int inputs, int hidden, std::uint64_t seed, double inputRange, double hiddenRange)
    : inputs_(inputs), hidden_(hidden),
      inputWeight_(noise(4 * static_cast<std::size_t>(hidden) * static_cast<std::size_t>(inputs), inputRange, seed)),
      hiddenWeight_(
          noise(4 * static_cast<std::size_t>(hidden) * static_cast<std::size_t>(hidden), hiddenRange, seed + 1)),
      bias_(noise(4 * static_cast<std::size_t>(hidden), 0.5, seed + 2)) {}

Lstm::State Lstm::zeroState() const {
    return {std::vector<double>(static_cast<std::size_t>(hidden_), 0.0),
            std::vector<double>(static_cast<std::size_t>(hidden_), 0.0)};
}

Lstm::Outputs Lstm::write(MilWriter& mil, const std::string& x, const std::string& h0, const std::string& c0,
                          std::int64_t steps) const {
    const std::int64_t gates = 4 * static_cast<std::int64_t>(hidden_);
    const auto outputs = mil.ops(
        "lstm",
        {{"x", x},
         {"initial_h", h0},
         {"initial_c", c0},
         {"weight_ih", mil.constant("fp32", {gates, inputs_}, inputWeight_)},
         {"weight_hh", mil.constant("fp32", {gates, hidden_}, hiddenWeight_)},
         {"bias", mil.constant("fp32", {gates}, bias_)},
         {"direction", mil.text("forward")},
         {"output_sequence", mil.flag(true)},
         {"recurrent_activation", mil.text("sigmoid")},
         {"cell_activation", mil.text("tanh")},
         {"activation", mil.text("tanh")}},
        {tensorType("fp32", {steps, 1, hidden_}), tensorType("fp32", {1, hidden_}), tensorType("fp32", {1, hidden_})});
    return {outputs[0], outputs[1], outputs[2]};
}

Matrix Lstm::apply(const Matrix& x, State& state) const {
    const auto in = static_cast<std::size_t>(inputs_);
    const auto h = static_cast<std::size_t>(hidden_);
    // An empty x passes this check and gives an empty sequence, with the state left as it was.
    if (x.size() % in != 0 || state.h.size() != h || state.c.size() != h)
        throw std::invalid_argument("an LSTM step needs rows of its input width and a state of its width");
    const auto steps = x.size() / in;
    Matrix sequence;
    sequence.reserve(steps * h);
    std::vector<double> gate(4 * h);
    for (std::size_t t = 0; t < steps; ++t) {
        // The whole gate vector is computed before the state changes, because every row of it
        // reads all of the previous step's state.h.
        for (std::size_t g = 0; g < 4 * h; ++g) {
            // The weights are narrowed to float because `write` stores them as fp32 constants; the
            // sums themselves stay in double.
            double sum = static_cast<float>(bias_[g]);
            for (std::size_t i = 0; i < in; ++i)
                sum += static_cast<float>(inputWeight_[g * in + i]) * x[t * in + i];
            for (std::size_t j = 0; j < h; ++j)
                sum += static_cast<float>(hiddenWeight_[g * h + j]) * state.h[j];
            gate[g] = sum;
        }
        for (std::size_t j = 0; j < h; ++j) {
            // With h = 2, gate[0..1] holds input, gate[2..3] forget, gate[4..5] output and
            // gate[6..7] the cell candidate.
            const double input = sigmoid(gate[j]), forget = sigmoid(gate[h + j]), output = sigmoid(gate[2 * h + j]);
            // The cell must be updated first, since state.h[j] is taken from the new state.c[j].
            state.c[j] = forget * state.c[j] + input * std::tanh(gate[3 * h + j]);
            state.h[j] = output * std::tanh(state.c[j]);
        }
        sequence.insert(sequence.end(), state.h.begin(), state.h.end());
    }
    return sequence;
}

} // namespace testsupport::mil
