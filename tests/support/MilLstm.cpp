#include "tests/support/MilLstm.hpp"

#include <cmath>
#include <stdexcept>

namespace testsupport::mil {
namespace {

double logistic(double x) { return 1 / (1 + std::exp(-x)); }

} // namespace

Lstm::Lstm(int inputs, int hidden, std::uint64_t seed, double range)
    : inputs_(inputs), hidden_(hidden), inputWeight_(noise(static_cast<std::size_t>(4 * hidden * inputs), range, seed)),
      hiddenWeight_(noise(static_cast<std::size_t>(4 * hidden * hidden), range, seed + 1)),
      bias_(noise(static_cast<std::size_t>(4 * hidden), 0.5 * range, seed + 2)) {}

Lstm::Written Lstm::write(MilWriter& mil, const std::string& x, const std::string& h0, const std::string& c0) const {
    const std::int64_t gates = 4 * hidden_;
    const auto outputs = mil.ops(
        "lstm",
        {{"x", x},
         {"initial_h", h0},
         {"initial_c", c0},
         {"weight_ih", mil.constant("fp32", {gates, inputs_}, inputWeight_)},
         {"weight_hh", mil.constant("fp32", {gates, hidden_}, hiddenWeight_)},
         {"bias", mil.constant("fp32", {gates}, bias_)},
         {"direction", mil.text("forward")},
         {"output_sequence", mil.flag(false)},
         {"recurrent_activation", mil.text("sigmoid")},
         {"cell_activation", mil.text("tanh")},
         {"activation", mil.text("tanh")}},
        {tensorType("fp32", {1, 1, hidden_}), tensorType("fp32", {1, hidden_}), tensorType("fp32", {1, hidden_})});
    return {outputs[1], outputs[2]};
}

Lstm::State Lstm::apply(const std::vector<double>& x, const State& state) const {
    const auto in = static_cast<std::size_t>(inputs_);
    const auto H = static_cast<std::size_t>(hidden_);
    if (x.size() != in || state.h.size() != H || state.c.size() != H)
        throw std::invalid_argument("an LSTM step on inputs or states of the wrong width");
    // The runtime keeps weights and states in single precision.
    const auto gate = [&](std::size_t row) {
        double sum = static_cast<float>(bias_[row]);
        for (std::size_t i = 0; i < in; ++i)
            sum += static_cast<float>(inputWeight_[row * in + i]) * x[i];
        for (std::size_t i = 0; i < H; ++i)
            sum += static_cast<float>(hiddenWeight_[row * H + i]) * state.h[i];
        return sum;
    };
    State next{std::vector<double>(H), std::vector<double>(H)};
    for (std::size_t j = 0; j < H; ++j) {
        const double input = logistic(gate(j)), forget = logistic(gate(H + j)), output = logistic(gate(2 * H + j));
        next.c[j] = forget * state.c[j] + input * std::tanh(gate(3 * H + j));
        next.h[j] = output * std::tanh(next.c[j]);
    }
    return next;
}

} // namespace testsupport::mil
