/*
 * Checks the `lstm` operation against a plain LSTM worked out in double precision. For fp32 and
 * fp16 and for each direction, the test writes a one-operation program, predicts with it, and runs
 * referenceLstm on the same input once per direction. The reference reads its weights, input and
 * initial states back from arrays of the tested type, so both sides start from equally rounded
 * numbers. A bidirectional result holds both directions side by side along the last axis, forward
 * first, and the test cuts the initial states and joins the reference outputs by that layout.
 */
#include "tests/platform/coreml/Sigmoid.hpp"
#include "tests/support/MilBundle.hpp"
#include "tests/support/MultiArrays.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace testsupport::mil;
using testsupport::elements;

namespace {

// inputs and hidden differ, so the input weights (16 rows of 3) and the recurrent weights (16 rows
// of 4) cannot be swapped without a change of shape.
constexpr std::size_t steps = 3, batch = 2, inputs = 3, hidden = 4;

using coremltest::sigmoid;

// Row-major matrices of 4 * hidden rows: ih has `inputs` columns, hh has `hidden` columns, and
// bias holds one value per row. Row g * hidden + j belongs to gate g of unit j, so gate 2 of unit
// 1 is row 9.
struct Weights {
    std::vector<double> ih, hh, bias;
};

// One direction of the LSTM with gate blocks input, forget, output, cell (ifoz); gives the
// hidden state of every step in input order, and the last h and c.
void referenceLstm(const std::vector<double>& x, const Weights& w, bool backward, std::vector<double>& sequence,
                   std::vector<double>& h, std::vector<double>& c) {
    // Only the sequence is sized here; h and c must arrive holding batch * hidden initial values,
    // which each step then replaces.
    sequence.assign(steps * batch * hidden, 0);
    for (std::size_t step = 0; step < steps; ++step) {
        // A backward pass reads steps 2, 1, 0. The result is stored under t as well, so the
        // sequence stays in input order and the final h is the one found at step 0.
        const auto t = backward ? steps - 1 - step : step;
        // The new states are collected apart because every unit reads the whole previous h of its
        // batch row. Written in place, unit 0's new value would leak into unit 1 of the same step.
        std::vector<double> nh(batch * hidden), nc(batch * hidden);
        for (std::size_t b = 0; b < batch; ++b)
            for (std::size_t j = 0; j < hidden; ++j) {
                double gate[4];
                for (std::size_t g = 0; g < 4; ++g) {
                    const auto row = g * hidden + j;
                    double s = w.bias[row];
                    for (std::size_t i = 0; i < inputs; ++i)
                        s += w.ih[row * inputs + i] * x[(t * batch + b) * inputs + i];
                    for (std::size_t i = 0; i < hidden; ++i)
                        s += w.hh[row * hidden + i] * h[b * hidden + i];
                    gate[g] = s;
                }
                // The forget gate scales the old cell and the input gate scales the candidate from
                // block 3. The output gate on the next line then works on this new cell, not on
                // the old one.
                nc[b * hidden + j] = sigmoid(gate[1]) * c[b * hidden + j] + sigmoid(gate[0]) * std::tanh(gate[3]);
                nh[b * hidden + j] = sigmoid(gate[2]) * std::tanh(nc[b * hidden + j]);
                sequence[(t * batch + b) * hidden + j] = nh[b * hidden + j];
            }
        h = nh;
        c = nc;
    }
}

} // namespace

TEST(MilRecurrent, LstmGateOrderDirectionsAndStates) {
    testsupport::TempDir dir;
    const Weights forward{ramp(4 * hidden * inputs, 0.6, 0.1), ramp(4 * hidden * hidden, 0.5, 0.9),
                          ramp(4 * hidden, 0.3, 1.7)};
    const Weights backward{ramp(4 * hidden * inputs, 0.6, 2.1), ramp(4 * hidden * hidden, 0.5, 0.2),
                           ramp(4 * hidden, 0.3, 0.4)};
    const auto x = ramp(steps * batch * inputs, 1.5);
    for (const auto* type : {"fp32", "fp16"}) {
        for (const auto* direction : {"forward", "reverse", "bidirectional"}) {
            SCOPED_TRACE(std::string(type) + " " + direction);
            const bool both = std::string(direction) == "bidirectional";
            // Both directions lie next to each other in the last axis, which makes it 8 wide
            // instead of 4.
            const std::int64_t width = both ? 2 * hidden : hidden;
            const auto h0 = ramp(batch * static_cast<std::size_t>(width), 0.5, 3.0);
            const auto c0 = ramp(batch * static_cast<std::size_t>(width), 0.5, 4.0);
            MilWriter mil;
            mil.input("x", type, {steps, batch, inputs});
            mil.input("h", type, {batch, width});
            mil.input("c", type, {batch, width});
            const auto constants = [&](const Weights& w) {
                return std::array<std::string, 3>{mil.constant(type, {4 * hidden, inputs}, w.ih),
                                                  mil.constant(type, {4 * hidden, hidden}, w.hh),
                                                  mil.constant(type, {4 * hidden}, w.bias)};
            };
            const auto f = constants(forward);
            MilWriter::Arguments arguments{{"x", "x"},
                                           {"initial_h", "h"},
                                           {"initial_c", "c"},
                                           {"weight_ih", f[0]},
                                           {"weight_hh", f[1]},
                                           {"bias", f[2]},
                                           {"direction", mil.text(direction)},
                                           {"output_sequence", mil.flag(true)}};
            // The `_back` weights go in only for the bidirectional case. A lone reverse pass takes
            // its weights from the plain arguments, which is why the reference below uses
            // `forward` whenever d is 0.
            if (both) {
                const auto b = constants(backward);
                arguments.insert(arguments.end(),
                                 {{"weight_ih_back", b[0]}, {"weight_hh_back", b[1]}, {"bias_back", b[2]}});
            }
            const auto results = mil.ops("lstm", arguments,
                                         {tensorType(type, {steps, batch, width}), tensorType(type, {batch, width}),
                                          tensorType(type, {batch, width})});
            mil.returns(results);
            const auto xa = array(type, {steps, batch, inputs}, x);
            const auto ha = array(type, {batch, width}, h0);
            const auto ca = array(type, {batch, width}, c0);
            // Type and direction are part of the name, so the six programs written into the one
            // directory get different names.
            const auto outputs = predict(mil.write(dir.path(), std::string("Lstm") + type + direction),
                                         {{"x", xa}, {"h", ha}, {"c", ca}});

            std::vector<double> sequence(steps * batch * static_cast<std::size_t>(width)),
                lastH(batch * static_cast<std::size_t>(width)), lastC(lastH.size());
            // A round trip through an array of the tested type gives the weights as that type
            // stores them. Without it, the fp16 rounding of the weights would count as an error of
            // the operation.
            const auto rounded = [&](const Weights& w) {
                return Weights{elements(*array(type, {static_cast<std::int64_t>(w.ih.size())}, w.ih)),
                               elements(*array(type, {static_cast<std::int64_t>(w.hh.size())}, w.hh)),
                               elements(*array(type, {static_cast<std::int64_t>(w.bias.size())}, w.bias))};
            };
            const auto hv = elements(*ha), cv = elements(*ca);
            // d is the direction, and d * hidden is where its half of each row starts. Its h and c
            // are filled from that half first, since referenceLstm takes them as the initial state
            // and leaves the last state in them.
            for (std::size_t d = 0; d < (both ? 2u : 1u); ++d) {
                std::vector<double> h(batch * hidden), c(batch * hidden), part;
                for (std::size_t b = 0; b < batch; ++b)
                    for (std::size_t j = 0; j < hidden; ++j) {
                        // For the bidirectional case, batch row 1, direction 1 and unit 2 read
                        // hv[1 * 8 + 4 + 2], which is element 14, into h[6].
                        h[b * hidden + j] = hv[b * static_cast<std::size_t>(width) + d * hidden + j];
                        c[b * hidden + j] = cv[b * static_cast<std::size_t>(width) + d * hidden + j];
                    }
                referenceLstm(elements(*xa), rounded(d == 0 ? forward : backward),
                              d == 1 || std::string(direction) == "reverse", part, h, c);
                // r counts steps and batch rows together, as both lie before the last axis: each
                // row of 4 reference values lands in its half of a row of `width` values.
                for (std::size_t r = 0; r < steps * batch; ++r)
                    for (std::size_t j = 0; j < hidden; ++j)
                        sequence[r * static_cast<std::size_t>(width) + d * hidden + j] = part[r * hidden + j];
                for (std::size_t b = 0; b < batch; ++b)
                    for (std::size_t j = 0; j < hidden; ++j) {
                        lastH[b * static_cast<std::size_t>(width) + d * hidden + j] = h[b * hidden + j];
                        lastC[b * static_cast<std::size_t>(width) + d * hidden + j] = c[b * hidden + j];
                    }
            }
            const double slack = std::string(type) == "fp16" ? 4e-2 : 1e-5; // fp16 rounds every step's state
            expectClose(elements(*outputs.at(results[0])), sequence, slack);
            expectClose(elements(*outputs.at(results[1])), lastH, slack);
            expectClose(elements(*outputs.at(results[2])), lastC, slack);
        }
    }
}
