// The LSTM layer, time-major, with gates in the order input, forget, output, cell.
#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"
#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"
#include "platform/coreml/mlprogram/ops/WeightProduct.hpp"

#include <algorithm>
#include <cmath>

namespace platform::coreml::mlprogram::ops {
namespace {

// Runs an LSTM over input of shape [S, B, I] in one or two directions and registers it as a
// kernel. The builder turns the parameters into settings that both lambdas copy; the first checks
// every weight and state size against them, and the second calls runDirection once per direction.
// The directions share the three output buffers, each filling its own H columns of rows that are H
// times the number of directions wide. Within a direction the input products are computed for all
// steps at once, while the hidden products must wait for the previous step.
enum class Activation : std::uint8_t { sigmoid, tanh, relu, linear, hardSigmoid, scaledTanh };

// The fallback name goes through the same comparisons as a given one, and an unknown name fails
// while the kernel is built, before any run.
Activation activationOf(OpBuilder& builder, const std::string& argument, const std::string& fallback) {
    const auto name = builder.text(argument, fallback);
    if (name == "sigmoid") return Activation::sigmoid;
    if (name == "tanh") return Activation::tanh;
    if (name == "relu") return Activation::relu;
    if (name == "linear") return Activation::linear;
    if (name == "hard_sigmoid") return Activation::hardSigmoid;
    if (name == "scaled_tanh") return Activation::scaledTanh;
    builder.fail("takes the unknown activation " + name);
}

float activate(Activation activation, float v) {
    switch (activation) {
    case Activation::sigmoid: return 1.0f / (1.0f + std::exp(-v));
    case Activation::tanh: return std::tanh(v);
    case Activation::relu: return std::max(v, 0.0f);
    case Activation::linear: return v;
    // The ramp gives 0.7 for v = 1 and is flat at 0 up to −2.5 and at 1 from 2.5 on.
    case Activation::hardSigmoid: return std::clamp(0.2f * v + 0.5f, 0.0f, 1.0f);
    case Activation::scaledTanh: return std::tanh(v);
    }
    return v;
}

// The weights of one direction, by input position.
struct DirectionWeights {
    // Both matrices stack the four gates by rows: rows 0 to H − 1 belong to the input gate, and
    // the forget gate, the output gate and the candidate follow in blocks of H.
    std::size_t inputWeight = 0;
    std::size_t hiddenWeight = 0;
    // When present it holds 4H values, in the same gate order as the weight rows.
    std::optional<std::size_t> bias;
    // When present it holds 3H values for the input, forget and output gates; the candidate has
    // none.
    std::optional<std::size_t> peephole;
};

// Holds input positions rather than tensors, so that one copy serves every run of the kernel.
struct LstmSettings {
    std::vector<DirectionWeights> directions;
    // Set only for a lone reversed direction. In a bidirectional layer it stays false, and the
    // second entry of directions is the one run backward.
    bool reverse = false;
    bool outputSequence = false;
    Activation gate = Activation::sigmoid;
    Activation cell = Activation::tanh;
    Activation output = Activation::tanh;
    // When empty, the candidate is not clamped.
    std::optional<float> clip;
};

DirectionWeights readDirection(OpBuilder& builder, const std::string& suffix) {
    DirectionWeights weights;
    weights.inputWeight = builder.input("weight_ih" + suffix);
    weights.hiddenWeight = builder.input("weight_hh" + suffix);
    // Only the two matrices may come in half or compressed storage, because they are read through
    // multiplyByWeightRows. The bias and the peephole are read as plain floats.
    builder.acceptHalfStorage(weights.inputWeight);
    builder.acceptHalfStorage(weights.hiddenWeight);
    builder.acceptCompressedStorage(weights.inputWeight);
    builder.acceptCompressedStorage(weights.hiddenWeight);
    weights.bias = builder.optionalInput("bias" + suffix);
    weights.peephole = builder.optionalInput("peephole" + suffix);
    return weights;
}

// Runs one direction over the sequence, writing its hidden states into columns
// [column, column + H) of the [S, B, width] sequence output and its last state into h and c.
void runDirection(RunContext& context, const LstmSettings& settings, const DirectionWeights& weights, bool backward,
                  std::int64_t column, std::int64_t width, float* sequence, float* hidden, float* cellState) {
    const auto& x = context.input(0);
    const auto steps = x.shape()[0];
    const auto batch = x.shape()[1];
    const auto inputs = x.shape()[2];
    const auto& wih = context.input(weights.inputWeight);
    const auto& whh = context.input(weights.hiddenWeight);
    const auto H = whh.shape()[1];
    auto& scratch = context.scratch();
    // Holds 4H values for each step and batch entry, at row t · B + b.
    auto* projected = scratch.allocate<float>(static_cast<std::size_t>(steps * batch * 4 * H));
    auto* gates = scratch.allocate<float>(static_cast<std::size_t>(batch * 4 * H));
    // The running state of this direction, packed as B rows of H. It is a working copy, so the
    // initial states are left unchanged.
    auto* h = scratch.allocate<float>(static_cast<std::size_t>(batch * H));
    auto* c = scratch.allocate<float>(static_cast<std::size_t>(batch * H));
    const auto* initialH = context.input(1).floats();
    const auto* initialC = context.input(2).floats();
    // The initial states have rows of the full width, of which this direction takes its own
    // columns. With H = 3 and two directions, the second one reads columns 3 to 5 of 6.
    for (std::int64_t b = 0; b < batch; ++b) {
        std::copy_n(initialH + b * width + column, H, h + b * H);
        std::copy_n(initialC + b * width + column, H, c + b * H);
    }
    // The input part of every gate, for the whole sequence at once.
    multiplyByWeightRows(context, x.floats(), steps * batch, inputs, wih, 0, 4 * H, projected, 4 * H);
    const float* bias = weights.bias ? context.input(*weights.bias).floats() : nullptr;
    const float* peephole = weights.peephole ? context.input(*weights.peephole).floats() : nullptr;
    for (std::int64_t step = 0; step < steps; ++step) {
        // Only the order of the steps changes when running backward. Results are still stored at
        // time t, so both directions line up in the sequence output.
        const auto t = backward ? steps - 1 - step : step;
        // This must precede the loop below, which overwrites h in place: the products for the
        // whole batch use the state of the previous step.
        multiplyByWeightRows(context, h, batch, H, whh, 0, 4 * H, gates, 4 * H);
        for (std::int64_t b = 0; b < batch; ++b) {
            float* g = gates + b * 4 * H;
            const float* p = projected + (t * batch + b) * 4 * H;
            float* hb = h + b * H;
            float* cb = c + b * H;
            for (std::int64_t j = 0; j < H; ++j) {
                // The four sums for unit j lie H apart. With H = 2 and j = 1 they are entries 1,
                // 3, 5 and 7 of the row.
                float in = g[j] + p[j] + (bias ? bias[j] : 0.0f);
                float forget = g[H + j] + p[H + j] + (bias ? bias[H + j] : 0.0f);
                float out = g[2 * H + j] + p[2 * H + j] + (bias ? bias[2 * H + j] : 0.0f);
                float candidate = g[3 * H + j] + p[3 * H + j] + (bias ? bias[3 * H + j] : 0.0f);
                // The input and forget gates look at the old cell value, so this has to run before
                // cb[j] is replaced.
                if (peephole) {
                    in += peephole[j] * cb[j];
                    forget += peephole[H + j] * cb[j];
                }
                // The clamp applies to the candidate before its activation, not to the gates or to
                // the cell value.
                if (settings.clip) candidate = std::clamp(candidate, -*settings.clip, *settings.clip);
                // With a forget gate of 0.5, an old cell of 2, an input gate of 1 and an activated
                // candidate of 0.3, the new cell is 0.5 · 2 + 1 · 0.3 = 1.3.
                const float newCell = activate(settings.gate, forget) * cb[j] +
                                      activate(settings.gate, in) * activate(settings.cell, candidate);
                // Unlike the other two gates, the output gate looks at the new cell value and so
                // can only be completed here.
                if (peephole) out += peephole[2 * H + j] * newCell;
                cb[j] = newCell;
                hb[j] = activate(settings.gate, out) * activate(settings.output, newCell);
            }
            if (settings.outputSequence) std::copy_n(hb, H, sequence + (t * batch + b) * width + column);
        }
    }
    // The last state is that of the last step processed, which is time 0 when running backward.
    // With no steps at all it is the initial state. Without a full sequence the first output has a
    // single step, which receives the same hidden state.
    for (std::int64_t b = 0; b < batch; ++b) {
        std::copy_n(h + b * H, H, hidden + b * width + column);
        std::copy_n(c + b * H, H, cellState + b * width + column);
        if (!settings.outputSequence) std::copy_n(h + b * H, H, sequence + b * width + column);
    }
}

std::unique_ptr<const OpKernel> lstmKernel(OpBuilder& builder) {
    builder.requireOutputs(3);
    // These three are declared first and are later addressed as positions 0, 1 and 2, so their
    // order must not change.
    builder.input("x");
    builder.input("initial_h");
    builder.input("initial_c");
    LstmSettings settings;
    const auto direction = builder.text("direction", std::string("forward"));
    if (direction != "forward" && direction != "reverse" && direction != "bidirectional")
        builder.fail("takes the unknown direction " + direction);
    settings.reverse = direction == "reverse";
    settings.directions.push_back(readDirection(builder, ""));
    if (direction == "bidirectional") settings.directions.push_back(readDirection(builder, "_back"));
    settings.outputSequence = builder.flag("output_sequence", false);
    settings.gate = activationOf(builder, "recurrent_activation", "sigmoid");
    settings.cell = activationOf(builder, "cell_activation", "tanh");
    settings.output = activationOf(builder, "activation", "tanh");
    if (builder.has("clip")) settings.clip = static_cast<float>(builder.real("clip"));
    return makeKernel(
        [settings](ShapeContext& context) {
            requireFloat(context, {0, 1, 2});
            const auto& x = context.shape(0);
            if (x.size() != 3) context.fail("needs an input of shape [S, B, I]");
            const auto dirs = static_cast<std::int64_t>(settings.directions.size());
            // −1 means that no direction has been seen yet; a second direction must then have the
            // same H as the first.
            std::int64_t H = -1;
            for (const auto& weights : settings.directions) {
                const auto& wih = context.shape(weights.inputWeight);
                const auto& whh = context.shape(weights.hiddenWeight);
                // H is read from the hidden weights and the rest follows from it: with H = 16 and
                // I = 10 the matrices must be [64, 16] and [64, 10].
                if (whh.size() != 2 || whh[0] != 4 * whh[1] || wih.size() != 2 || wih[0] != whh[0] || wih[1] != x[2] ||
                    (H >= 0 && whh[1] != H))
                    context.fail("needs weights of shapes [4H, I] and [4H, H]");
                H = whh[1];
                if (weights.bias && elementCount(context.shape(*weights.bias), INT64_MAX) != 4 * H)
                    context.fail("needs a bias of 4H values");
                if (weights.peephole && elementCount(context.shape(*weights.peephole), INT64_MAX) != 3 * H)
                    context.fail("needs a peephole of 3H values");
            }
            const auto width = dirs * H;
            // Only the number of values counts here, as the run reads the states as B rows of the
            // full width whatever their declared shape.
            for (const std::size_t k : {std::size_t{1}, std::size_t{2}}) {
                if (elementCount(context.shape(k), INT64_MAX) != x[1] * width)
                    context.fail("needs initial states of " + std::to_string(x[1]) + " × " + std::to_string(width) +
                                 " values");
            }
            const auto type = context.type(0);
            context.setOutput(0, type, {settings.outputSequence ? x[0] : 1, x[1], width});
            context.setOutput(1, type, {x[1], width});
            context.setOutput(2, type, {x[1], width});
        },
        [settings](RunContext& context) {
            const auto H = context.input(settings.directions[0].hiddenWeight).shape()[1];
            const auto width = static_cast<std::int64_t>(settings.directions.size()) * H;
            // The second direction, if there is one, runs backward and starts at column H, so the
            // two never write the same element.
            for (std::size_t d = 0; d < settings.directions.size(); ++d) {
                runDirection(context, settings, settings.directions[d], settings.reverse || d == 1,
                             static_cast<std::int64_t>(d) * H, width, context.output(0).floats(),
                             context.output(1).floats(), context.output(2).floats());
            }
        });
}

} // namespace

void registerRecurrentOps(OpRegistry& registry) { registry.addKernel("lstm", lstmKernel); }

} // namespace platform::coreml::mlprogram::ops
