/*
 * Generates an ML Program for a band-split transformer with noise weights, in one of two
 * equivalent axis layouts chosen by the traced flag. The spectrum is cast to fp16, cut into bands
 * and projected to a common width. Blocks then attend in turn over time and across bands, and an
 * estimator per band produces its part of the mask. The parts are joined in band order and cast
 * back to fp32. Weight seeds come from one counter, so the order in which layers are emitted
 * decides their values.
 */
#include "tests/support/MilBandTransformer.hpp"

#include "tests/support/MilBundle.hpp"
#include "tests/support/MilLayers.hpp"

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

namespace testsupport::mil {
namespace {

constexpr const char* fp16Type = "fp16";

// Writes the network statement by statement, each weight from a seed of its own.
class BandNetworkWriter {
public:
    // Both arguments are held by reference and must outlive the writer.
    BandNetworkWriter(MilWriter& mil, const BandTransformer::Dimensions& d) : mil_(mil), d_(d) {}

    // The counter moves on before each draw, so no two weights share a seed. Adding, removing or
    // reordering a layer changes the weights of those that follow it.
    std::string weight(const Dims& dims, double range) {
        return mil_.constant(fp16Type, dims, noise(countOf(dims), range, ++seed_));
    }

    // y = W x + b with weights of unit gain: a unit-sized input gives a unit-sized result.
    std::string linear(const std::string& x, std::int64_t inputs, std::int64_t outputs, Dims dims) {
        // Values spread evenly over ±r have the variance r² / 3, and summing over the inputs
        // multiplies it by their number, so r = √(3 / inputs) brings it back to 1. For 384 inputs
        // r is about 0.088.
        const auto w = weight({outputs, inputs}, std::sqrt(3.0 / static_cast<double>(inputs)));
        const auto b = weight({outputs}, 0.1);
        // dims arrives as the shape of x, and only its last axis changes. It is taken by value so
        // that the caller's shape stays as it was.
        dims.back() = outputs;
        return mil_.op("linear", {{"x", x}, {"weight", w}, {"bias", b}}, fp16Type, dims);
    }

    std::string unary(const std::string& kind, const std::string& x, const Dims& dims) {
        return mil_.op(kind, {{"x", x}}, fp16Type, dims);
    }

    std::string binary(const std::string& kind, const std::string& x, const std::string& y, const Dims& dims) {
        return mil_.op(kind, {{"x", x}, {"y", y}}, fp16Type, dims);
    }

    std::string reshape(const std::string& x, const Dims& dims) {
        return mil_.op("reshape", {{"x", x}, {"shape", mil_.integers(dims)}}, fp16Type, dims);
    }

    // dims is the shape before the turn, and the result's shape is derived from it: perm {1, 0, 2}
    // on {60, 100, 384} gives {100, 60, 384}. Passing the shape after the turn would declare a
    // wrong type.
    std::string transpose(const std::string& x, const Dims& perm, const Dims& dims) {
        Dims out;
        for (const auto p : perm)
            out.push_back(dims[static_cast<std::size_t>(p)]);
        return mil_.op("transpose", {{"x", x}, {"perm", mil_.integers(perm)}}, fp16Type, out);
    }

    // x / max(‖x‖₂ over the last axis, ε) · γ√width, as the network's RMS norm is exported.
    std::string rmsNorm(const std::string& x, const Dims& dims) {
        const auto width = dims.back();
        // The norm keeps its last axis with size 1, so it broadcasts against x in the division.
        auto reducedDims = dims;
        reducedDims.back() = 1;
        const auto norm =
            mil_.op("reduce_l2_norm", {{"x", x}, {"axes", mil_.integers({-1})}, {"keep_dims", mil_.flag(true)}},
                    fp16Type, reducedDims);
        // The floor keeps a row of zeros from being divided by zero; such a row stays zero.
        const auto floor = binary("maximum", norm, mil_.real(1e-6, fp16Type), reducedDims);
        const auto unit = binary("real_div", x, floor, dims);
        // The learned gain lies near 1. The factor √width, about 19.6 for 384, is folded into the
        // constant, so one multiplication applies both.
        std::vector<double> gamma = noise(static_cast<std::size_t>(width), 0.1, ++seed_);
        for (auto& g : gamma)
            g = (1 + g) * std::sqrt(static_cast<double>(width));
        return binary("mul", unit, mil_.constant(fp16Type, {width}, gamma), dims);
    }

    // Rotary positions on x [batch, heads, length, perHead]: x·cos + turn(x)·sin with the
    // tables tiled to every head.
    std::string rotary(const std::string& x, const std::string& cosines, const std::string& sines, const Dims& dims) {
        // The turn must pair the same elements as table() does: neighbours when traced, otherwise
        // elements half a head apart. Mixing the two would rotate values by angles meant for
        // others.
        const auto turned = d_.traced ? pairTurn(x, dims) : halfTurn(x, dims);
        return binary("add", binary("mul", x, cosines, dims), binary("mul", turned, sines, dims), dims);
    }

    // (−x₂, x₁) of the two halves of the last axis.
    std::string halfTurn(const std::string& x, const Dims& dims) {
        // Works on four axes only. (a, b, c, d) becomes (-c, -d, a, b).
        const auto halfWidth = dims[3] / 2;
        Dims halfDims = dims;
        halfDims[3] = halfWidth;
        const auto slice = [&](std::int64_t from, std::int64_t to) {
            // The first three axes are passed with their full range, so only the last one is cut.
            return mil_.op("slice_by_index",
                           {{"x", x},
                            {"begin", mil_.integers({0, 0, 0, from})},
                            {"end", mil_.integers({dims[0], dims[1], dims[2], to})}},
                           fp16Type, halfDims);
        };
        const auto first = slice(0, halfWidth);
        const auto second = slice(halfWidth, dims[3]);
        const auto negated = binary("mul", second, mil_.real(-1, fp16Type), halfDims);
        return mil_.op("concat",
                       {{"values", "(" + negated + ", " + first + ")"},
                        {"axis", mil_.integer(3)},
                        {"interleave", mil_.flag(false)}},
                       fp16Type, dims);
    }

    // (−x₂, x₁) of each pair (x₁, x₂) of neighbouring elements of the last axis, as a tracer writes
    // unbind and stack along a last axis of 2.
    std::string pairTurn(const std::string& x, const Dims& dims) {
        // Three shapes are needed: with perHead 48 the last axes are [24, 2] for the pairs, [24,
        // 1] for each split piece and [24] once that axis is squeezed away.
        Dims pairDims = dims;
        pairDims.back() /= 2;
        const Dims halfDims = pairDims;
        pairDims.push_back(2);
        auto oneDims = pairDims;
        oneDims.back() = 1;
        const auto halves = mil_.ops(
            "split", {{"x", reshape(x, pairDims)}, {"axis", mil_.integer(-1)}, {"split_sizes", mil_.integers({1, 1})}},
            std::vector<std::string>(2, tensorType(fp16Type, oneDims)));
        const auto squeezed = [&](const std::string& half) {
            return mil_.op("squeeze", {{"x", half}, {"axes", mil_.integers({-1})}}, fp16Type, halfDims);
        };
        // The first element of each pair is kept as it is and becomes the second one of the turned
        // pair.
        const auto first = squeezed(halves[0]);
        const auto negated = binary("mul", squeezed(halves[1]), mil_.real(-1, fp16Type), halfDims);
        // Stacking on a new last axis puts the two values side by side again, so the reshape
        // restores the element order: (a, b, c, d) becomes (-b, a, -d, c).
        const auto stacked = mil_.op(
            "stack", {{"values", "(" + negated + ", " + first + ")"}, {"axis", mil_.integer(-1)}}, fp16Type, pairDims);
        return reshape(stacked, dims);
    }

    // A rotary table [1, 1, length, perHead] tiled to [batch, heads, length, perHead].
    std::string table(std::int64_t batch, std::int64_t length, bool sine) {
        // The head width must be even, which the BandTransformer constructor checks, or an element
        // would be left without a partner.
        const std::int64_t perHead = d_.width / d_.heads;
        std::vector<double> values(static_cast<std::size_t>(length * perHead));
        for (std::int64_t p = 0; p < length; ++p) {
            for (std::int64_t i = 0; i < perHead; ++i) {
                // the angle of each pair, or of each element and its partner in the other half
                const auto step = d_.traced ? i / 2 : i % (perHead / 2);
                // Step 0 turns by one radian per position and later steps turn more slowly. At
                // position 0 the angle is 0, so cos 1 and sin 0 leave the vector unchanged.
                const auto frequency = std::pow(10000.0, -static_cast<double>(2 * step) / static_cast<double>(perHead));
                const auto angle = static_cast<double>(p) * frequency;
                values[static_cast<std::size_t>(p * perHead + i)] = sine ? std::sin(angle) : std::cos(angle);
            }
        }
        const auto constant = mil_.constant(fp16Type, {1, 1, length, perHead}, values);
        // The values do not depend on batch or head, so the constant is stored once and repeated
        // by the program.
        return mil_.op("tile", {{"x", constant}, {"reps", mil_.integers({batch, d_.heads, 1, 1})}}, fp16Type,
                       {batch, d_.heads, length, perHead});
    }

    // One block on h [batch, length, width]: gated self-attention with rotary positions, then
    // the feed-forward module, each with its residual.
    std::string block(const std::string& h, std::int64_t batch, std::int64_t length) {
        const std::int64_t width = d_.width, heads = d_.heads, perHead = width / heads;
        const Dims dims{batch, length, width};
        const Dims headDims{batch, heads, length, perHead};
        const auto n = rmsNorm(h, dims);
        const auto qkv = linear(n, width, 3 * width, dims);
        // Query, key and value come from one projection. The turn moves their axis of 3 to the
        // front and the heads before the length: [batch, length, 3, heads, perHead] becomes [3,
        // batch, heads, length, perHead].
        const auto split = transpose(reshape(qkv, {batch, length, 3, heads, perHead}), {2, 0, 3, 1, 4},
                                     {batch, length, 3, heads, perHead});
        // The split leaves a leading axis of size 1 on each part, which the reshapes to headDims
        // remove.
        const auto parts =
            mil_.ops("split", {{"x", split}, {"axis", mil_.integer(0)}, {"num_splits", mil_.integer(3)}},
                     std::vector<std::string>(3, tensorType(fp16Type, {1, batch, heads, length, perHead})));
        const auto cosines = table(batch, length, false);
        const auto sines = table(batch, length, true);
        // Only query and key are rotated, so positions affect the attention weights but not the
        // values being mixed.
        const auto q = rotary(reshape(parts[0], headDims), cosines, sines, headDims);
        const auto k = rotary(reshape(parts[1], headDims), cosines, sines, headDims);
        const auto v = reshape(parts[2], headDims);
        const auto attended =
            mil_.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}}, fp16Type, headDims);
        // The gates are computed from the same normed input as the attention, one per head and
        // position. A sigmoid keeps them between 0 and 1.
        const auto gates = unary("sigmoid", linear(n, width, heads, dims), {batch, length, heads});
        // Heads move before the length and a last axis of 1 is added, so each gate scales the
        // whole vector of its head at that position.
        const auto gateColumn = reshape(transpose(gates, {0, 2, 1}, {batch, length, heads}), {batch, heads, length, 1});
        const auto gated = binary("mul", attended, gateColumn, headDims);
        // Length goes back before the heads first; reshaping without that turn would mix values of
        // different positions.
        const auto merged = reshape(transpose(gated, {0, 2, 1, 3}, headDims), dims);
        // The residual adds the block's input h, not its normed form n.
        const auto afterAttention = binary("add", h, linear(merged, width, width, dims), dims);
        const auto n2 = rmsNorm(afterAttention, dims);
        // The feed-forward module widens to four times the width, and the next linear layer
        // narrows it back so the sum fits.
        const auto wide = unary("gelu", linear(n2, width, 4 * width, dims), {batch, length, 4 * width});
        return binary("add", afterAttention, linear(wide, 4 * width, width, {batch, length, 4 * width}), dims);
    }

    // The estimator of one band on x [1, frames, width]: tanh MLP of three layers and a GLU.
    std::string estimator(const std::string& x, std::int64_t bins) {
        const std::int64_t frames = d_.frames, width = d_.width, hidden = d_.hidden;
        const auto a = unary("tanh", linear(x, width, hidden, {1, frames, width}), {1, frames, hidden});
        const auto b = unary("tanh", linear(a, hidden, hidden, {1, frames, hidden}), {1, frames, hidden});
        // The last layer gives twice the bins because the gated unit uses one half as values and
        // the other as gates: a band of 8 bins needs 16 outputs.
        const auto c = linear(b, hidden, 2 * bins, {1, frames, hidden});
        const auto halves = mil_.ops("split", {{"x", c}, {"axis", mil_.integer(2)}, {"num_splits", mil_.integer(2)}},
                                     std::vector<std::string>(2, tensorType(fp16Type, {1, frames, bins})));
        return binary("mul", halves[0], unary("sigmoid", halves[1], {1, frames, bins}), {1, frames, bins});
    }

private:
    MilWriter& mil_;
    const BandTransformer::Dimensions& d_;
    std::uint64_t seed_ = 0;
};

// Writes the names as a parenthesised list, the form in which stack and concat take their values.
// The order of the names is the order on the joined axis.
std::string bandTuple(const std::vector<std::string>& names) {
    std::string text = "(";
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i ? ", " : "") + names[i];
    return text + ")";
}

// The projected bands stacked along the outer axis, the blocks and the final norm, split back
// into the bands [1, frames, width] (views of one buffer).
std::vector<std::string> bandMajorBlocks(MilWriter& mil, BandNetworkWriter& net, const BandTransformer::Dimensions& d,
                                         const std::vector<std::string>& projected) {
    const std::int64_t frames = d.frames, width = d.width, bands = static_cast<std::int64_t>(projected.size());
    auto h =
        mil.op("stack", {{"values", bandTuple(projected)}, {"axis", mil.integer(0)}}, fp16Type, {bands, frames, width});
    // Even blocks attend over time with the bands as the batch, and odd ones attend across bands
    // with the frames as the batch. h is back in [bands, frames, width] after each block, which
    // the next block and the final norm rely on.
    for (int block = 0; block < d.blocks; ++block) {
        if (block % 2 == 0) {
            h = net.block(h, bands, frames);
        } else {
            // Across the bands of each frame, then back to band-major order.
            const auto across = net.block(net.transpose(h, {1, 0, 2}, {bands, frames, width}), frames, bands);
            h = net.transpose(across, {1, 0, 2}, {frames, bands, width});
        }
    }
    h = net.rmsNorm(h, {bands, frames, width});
    // The bands lie on the outer axis, so each piece already has the shape [1, frames, width] that
    // the estimator takes.
    return mil.ops("split", {{"x", h}, {"axis", mil.integer(0)}, {"num_splits", mil.integer(bands)}},
                   std::vector<std::string>(static_cast<std::size_t>(bands), tensorType(fp16Type, {1, frames, width})));
}

// The same with the bands stacked along the inner axis of [frames, bands, width], the blocks
// over time turned to band-major order and back, and the bands split out along that axis.
std::vector<std::string> frameMajorBlocks(MilWriter& mil, BandNetworkWriter& net, const BandTransformer::Dimensions& d,
                                          const std::vector<std::string>& projected) {
    const std::int64_t frames = d.frames, width = d.width, bands = static_cast<std::int64_t>(projected.size());
    auto h =
        mil.op("stack", {{"values", bandTuple(projected)}, {"axis", mil.integer(1)}}, fp16Type, {frames, bands, width});
    // The alternation is the same as in bandMajorBlocks(), but here the time blocks need the two
    // turns and the band blocks run directly, since h stays in [frames, bands, width]. With the
    // same block order, the weights are drawn from the same seeds in both layouts.
    for (int block = 0; block < d.blocks; ++block) {
        if (block % 2 == 0) {
            const auto along = net.block(net.transpose(h, {1, 0, 2}, {frames, bands, width}), bands, frames);
            h = net.transpose(along, {1, 0, 2}, {bands, frames, width});
        } else {
            h = net.block(h, frames, bands);
        }
    }
    h = net.rmsNorm(h, {frames, bands, width});
    // Each piece is [frames, 1, width] here, so the loop below moves the axis of size 1 to the
    // front for the estimator. As that axis holds a single element, a reshape is enough and no
    // transpose is needed.
    const auto pieces =
        mil.ops("split", {{"x", h}, {"axis", mil.integer(1)}, {"num_splits", mil.integer(bands)}},
                std::vector<std::string>(static_cast<std::size_t>(bands), tensorType(fp16Type, {frames, 1, width})));
    std::vector<std::string> perBand;
    perBand.reserve(pieces.size());
    for (const auto& piece : pieces)
        perBand.push_back(net.reshape(piece, {1, frames, width}));
    return perBand;
}

} // namespace

BandTransformer::Dimensions BandTransformer::published(int frames) {
    Dimensions d;
    d.frames = frames;
    d.width = 384;
    d.heads = 8;
    d.blocks = 12;
    // The default bands are cleared first because the loop appends.
    d.hidden = 1664;
    // Frequencies per band, narrow at the bottom of the spectrum; four bins each (two channels,
    // real and imaginary parts).
    d.bands.clear();
    // The pairs are a number of bands and the frequencies in each. They give 60 bands and 48 + 48
    // + 96 + 192 + 336 + 305 = 1025 frequencies, so bins() is 4100.
    for (const auto& [count, frequencies] : {std::pair{24, 2}, {12, 4}, {8, 12}, {8, 24}, {7, 48}, {1, 305}}) {
        for (int i = 0; i < count; ++i)
            d.bands.push_back(4 * frequencies);
    }
    return d;
}

BandTransformer::BandTransformer(Dimensions dimensions) : dimensions_(std::move(dimensions)) {
    // The parameter has been moved from by now, so the checks read the member.
    const auto& d = dimensions_;
    // The division by heads is guarded by the tests before it, so their order matters. Each head
    // needs an even width because the rotary positions work on pairs. Zero blocks are allowed and
    // leave only the projection, final norm and estimators.
    if (d.frames < 1 || d.heads < 1 || d.width % d.heads != 0 || (d.width / d.heads) % 2 != 0 || d.blocks < 0 ||
        d.hidden < 1 || d.bands.empty())
        throw std::invalid_argument("a band transformer needs whole heads of even width and at least one band");
}

// This sum is the last axis of both the spectrum and the mask, so the bands cover the spectrum
// without a gap or overlap.
int BandTransformer::bins() const { return std::accumulate(dimensions_.bands.begin(), dimensions_.bands.end(), 0); }

std::filesystem::path BandTransformer::write(const std::filesystem::path& folder, const std::string& name) const {
    const auto& d = dimensions_;
    const std::int64_t frames = d.frames, width = d.width;
    MilWriter mil;
    // One writer serves the whole network, so the seed counter runs on from the projections
    // through the blocks to the estimators.
    BandNetworkWriter net(mil, d);
    const auto spectrum = mil.input("spectrum", "fp32", {1, frames, bins()});
    const auto cast = mil.op("cast", {{"x", spectrum}, {"dtype", mil.text(fp16Type)}}, fp16Type, {1, frames, bins()});
    // Drops the batch axis of 1, so the bands are cut from a matrix and can be stacked on a new
    // axis after their projection.
    const auto rows = net.reshape(cast, {frames, bins()});
    std::vector<std::string> types;
    // The bands differ in width, so the split gets a list of sizes, and each piece needs a type of
    // its own.
    Dims bandSizes(d.bands.begin(), d.bands.end());
    for (const auto b : d.bands)
        types.push_back(tensorType(fp16Type, {frames, b}));
    const auto pieces =
        mil.ops("split", {{"x", rows}, {"axis", mil.integer(1)}, {"split_sizes", mil.integers(bandSizes)}}, types);
    std::vector<std::string> projected;
    // Each band has its own projection, because the number of input bins varies while the output
    // width is shared.
    for (std::size_t b = 0; b < pieces.size(); ++b)
        projected.push_back(net.linear(pieces[b], d.bands[b], width, {frames, d.bands[b]}));
    const auto perBand = d.traced ? frameMajorBlocks(mil, net, d, projected) : bandMajorBlocks(mil, net, d, projected);
    std::vector<std::string> masks;
    for (std::size_t b = 0; b < perBand.size(); ++b)
        masks.push_back(net.estimator(perBand[b], d.bands[b]));
    // The masks are joined in the order in which the spectrum was split, so a mask bin stands at
    // the index of its spectrum bin.
    const auto joined =
        mil.op("concat", {{"values", bandTuple(masks)}, {"axis", mil.integer(2)}, {"interleave", mil.flag(false)}},
               fp16Type, {1, frames, bins()});
    // The network works in fp16, but its input and output are fp32, so the result is cast last and
    // carries the name "mask".
    const auto mask =
        mil.named("mask", "cast", {{"x", joined}, {"dtype", mil.text("fp32")}}, "fp32", {1, frames, bins()});
    mil.returns({mask});
    return mil.write(folder, name);
}

} // namespace testsupport::mil
