/*
 * Writes the prefill and decode graphs of a small attention network and predicts, in plain C++,
 * the speech codes a greedy engine gets from them. In both graphs the newest row passes through
 * two attention layers, whose keys and values come from the input rows, and a dense head then
 * scores the codes. The prefill fills the caches for the whole prompt, and a decode step adds one
 * row at its position before attending. decode() follows the same path on vectors, so layer order,
 * gain and end-of-speech formula must stay equal on both sides.
 */
#include "tests/support/ChatterboxMilTransformer.hpp"

#include <algorithm>
#include <cmath>

namespace testsupport::chatterbox {
namespace {

using mil::Dims;
using mil::MilWriter;

constexpr int attendingLayers = 2; // layers 0 and 1; the later layers' caches repeat theirs
constexpr int headWidth = 64;
constexpr int reachable = 256; // the positions a step attends over
constexpr int codes = 64;      // speech codes the head ranks
constexpr double otherLogit = -30;
constexpr double eosSlope = 200; // end of speech: -100 the step before eosPosition, +100 from it
const std::vector<double> alignSharpness{1.0, 0.5, 2.0}; // per alignment head

// The attention's share of a layer's output, as large as the row's, so that every choice rests
// on the caches as much as on the token fed.
constexpr double attentionGain = 4;

// The vector counterpart of the multiplication in layerOutput(); both use attentionGain, so the
// graphs and decode() scale alike.
std::vector<double> gained(std::vector<double> attended) {
    for (auto& v : attended)
        v *= attentionGain;
    return attended;
}

// Casts a one-element int32 position to fp32, so that it can enter the float comparisons and the
// end-of-speech formula.
std::string floatOf(MilWriter& mil, const std::string& value) {
    return mil.op("cast", {{"x", value}, {"dtype", mil.text("fp32")}}, "fp32", {1});
}

// The alignment heads' scores (fp32 `peakDims`, three heads), peaked at the column, over the
// positions up to each query row's (`queries`, fp32 of `maskDims` but the last).
std::string alignment(MilWriter& mil, std::int64_t column, int capacity, const std::string& queries,
                      const Dims& peakDims, const Dims& maskDims, const Dims& scoreDims) {
    // Laid out head after head, `capacity` scores each. With column 5 and sharpness 2, position 5
    // scores 0, positions 4 and 6 score -2, and position 3 scores -4.
    std::vector<double> peaked;
    for (const double sharpness : alignSharpness)
        for (int j = 0; j < capacity; ++j)
            peaked.push_back(-sharpness * std::abs(j - static_cast<double>(column)));
    // True for positions after the query. If the query comes before the column, the peak falls on
    // the query itself, the nearest position left open.
    const auto later = mil.op(
        "greater",
        {{"x", mil.constant("fp32", {capacity}, mil::counting(static_cast<std::size_t>(capacity)))}, {"y", queries}},
        "bool", maskDims);
    // Positions after the query lose 1e4, which leaves them practically no weight after the
    // softmax as long as at least one position is open.
    const auto mask = mil.op(
        "mul",
        {{"x", mil.op("cast", {{"x", later}, {"dtype", mil.text("fp32")}}, "fp32", maskDims)}, {"y", mil.real(-1e4)}},
        "fp32", maskDims);
    const auto scores = mil.op("add", {{"x", mil.constant("fp32", peakDims, peaked)}, {"y", mask}}, "fp32", scoreDims);
    return mil.named("align_attn", "softmax", {{"x", scores}, {"axis", mil.integer(-1)}}, "fp32", scoreDims);
}

} // namespace

// The head and the two layers get different seeds (seed, seed + 10, seed + 13), so their weights
// are drawn separately. The same objects serve write() and decode(), which is what makes the
// prediction match the models.
ChatterboxMilTransformer::ChatterboxMilTransformer(TransformerShape shape, std::int64_t eosPosition, std::uint64_t seed)
    : shape_(shape), eosPosition_(eosPosition), head_(codes, shape.width, seed, 0.3) {
    for (int layer = 0; layer < attendingLayers; ++layer)
        layers_.emplace_back(shape.heads, headWidth, shape.capacity, mil::CacheAttention::Layout::headsFirst,
                             seed + 10 + static_cast<std::uint64_t>(3 * layer), shape.batch);
}

// Shape of one layer's cache. The decode states use it as it is; the prefill outputs put a layer
// dimension in front.
Dims ChatterboxMilTransformer::cacheDims() const {
    if (shape_.batch == 1) return {shape_.heads, shape_.capacity, headWidth};
    return {shape_.batch, shape_.heads, shape_.capacity, headWidth};
}

// Adds the scaled attention to the layer's input, so the token's own row still reaches the head
// directly.
std::string ChatterboxMilTransformer::layerOutput(MilWriter& mil, const std::string& hidden,
                                                  const std::string& attended) const {
    const Dims dims{shape_.batch, 1, shape_.width};
    return mil.op(
        "add", {{"x", hidden}, {"y", mil.op("mul", {{"x", attended}, {"y", mil.real(attentionGain)}}, "fp32", dims)}},
        "fp32", dims);
}

// Cuts a rank 4 cache to its first 256 positions. decode() passes all its stored rows without such
// a cut, so prompt and speech together have to fit in 256 positions for the two to agree.
std::string ChatterboxMilTransformer::reach(MilWriter& mil, const std::string& cache) const {
    return mil.op("slice_by_index",
                  {{"x", cache},
                   {"begin", mil.integers({0, 0, 0, 0})},
                   {"end", mil.integers({shape_.batch, shape_.heads, reachable, headWidth})}},
                  "fp16", {shape_.batch, shape_.heads, reachable, headWidth});
}

// `last` is the index of the newest row, as fp32. Both batch rows get the same values outside the
// code scores, so guidance, which adds a multiple of their difference, leaves those columns
// unchanged.
std::string ChatterboxMilTransformer::logits(MilWriter& mil, const std::string& hidden, const std::string& last) const {
    const auto batch = shape_.batch;
    const auto scores =
        mil.op("reshape", {{"x", head_.write(mil, hidden, {batch, 1, codes})}, {"shape", mil.integers({batch, codes})}},
               "fp32", {batch, codes});
    const auto fill = [&](std::int64_t count, double value) {
        return mil.op("fill", {{"shape", mil.integers({batch, count})}, {"value", mil.real(value)}}, "fp32",
                      {batch, count});
    };
    // With eosPosition 42, `last` = 41 gives -200 + 100 = -100 and `last` = 42 gives 0 + 100 =
    // 100. The half slope puts the change of sign between two positions.
    const auto eos = mil.op(
        "add",
        {{"x",
          mil.op("mul",
                 {{"x", mil.op("sub", {{"x", last}, {"y", mil.real(static_cast<double>(eosPosition_))}}, "fp32", {1})},
                  {"y", mil.real(eosSlope)}},
                 "fp32", {1})},
         {"y", mil.real(eosSlope / 2)}},
        "fp32", {1});
    // The order of the parts fixes the token ids: 64 scores, 6498 fills for ids 64 to 6561, then
    // end of speech at 6562. Adding the one-element value to a zero column broadcasts it over the
    // batch.
    std::string columns = scores + ", " + fill(stopToken - codes, otherLogit) + ", " +
                          mil.op("add", {{"x", fill(1, 0)}, {"y", eos}}, "fp32", {batch, 1});
    // Left out when the vocabulary ends at the stop token, which avoids a part of width 0. With
    // 8194 entries it covers ids 6563 to 8193.
    if (shape_.vocabulary > stopToken + 1) columns += ", " + fill(shape_.vocabulary - stopToken - 1, otherLogit);
    return mil.named("logits", "concat", {{"values", "(" + columns + ")"}, {"axis", mil.integer(1)}}, "fp32",
                     {batch, shape_.vocabulary});
}

void ChatterboxMilTransformer::write(const std::filesystem::path& folder, const std::string& prefillName,
                                     const std::string& decodeName) const {
    const auto batch = shape_.batch;
    const auto width = shape_.width;
    const auto capacity = shape_.capacity;
    const bool aligned = shape_.alignColumn >= 0;
    {
        MilWriter mil;
        const auto embeds = mil.input("inputs_embeds", "fp32", {batch, shape_.window, width});
        const auto length = mil.input("input_len", "int32", {1});
        // Every cache position gets a row (zeros past the window, never attended to before a
        // step overwrites them).
        const Dims later{batch, capacity - shape_.window, width};
        const auto padded =
            mil.op("concat",
                   {{"values",
                     "(" + embeds + ", " +
                         mil.op("fill", {{"shape", mil.integers(later)}, {"value", mil.real(0)}}, "fp32", later) + ")"},
                    {"axis", mil.integer(1)}},
                   "fp32", {batch, capacity, width});
        // The last prompt row sits at input_len - 1. Only this row goes through the layers, since
        // the logits are needed for it alone.
        const auto lastIndex = mil.op("sub", {{"x", length}, {"y", mil.integers({1})}}, "int32", {1});
        const auto last = floatOf(mil, lastIndex);
        auto hidden = mil.op("gather", {{"x", embeds}, {"indices", lastIndex}, {"axis", mil.integer(1)}}, "fp32",
                             {batch, 1, width});
        std::string keys, values;
        const auto layered = [&](const std::string& cache) {
            if (batch == 1) return cache; // [1, heads, capacity, 64]: its first dimension is the layer's
            return mil.op("expand_dims", {{"x", cache}, {"axes", mil.integers({0})}}, "fp16",
                          {1, batch, shape_.heads, capacity, headWidth});
        };
        for (const auto& attention : layers_) {
            // Keys and values come from the padded input rows, not from the previous layer's
            // output. Layer 1 therefore needs no hidden states for the earlier prompt positions.
            const auto k = attention.keys(mil, padded, capacity);
            const auto v = attention.values(mil, padded, capacity);
            hidden =
                layerOutput(mil, hidden, attention.attend(mil, hidden, reach(mil, k), reach(mil, v), last, reachable));
            keys += (keys.empty() ? "" : ", ") + layered(k);
            values += (values.empty() ? "" : ", ") + layered(v);
        }
        Dims pairDims = cacheDims();
        pairDims.insert(pairDims.begin(), attendingLayers);
        Dims cacheOut = cacheDims();
        cacheOut.insert(cacheOut.begin(), shape_.layers);
        Dims reps(pairDims.size(), 1);
        // For 30 layers the pair is repeated 15 times, so layer l holds the cache of layer l % 2.
        // The layer count has to be a multiple of two, or the tiled shape would not match
        // cacheOut.
        reps[0] = shape_.layers / attendingLayers;
        const auto caches = [&](const std::string& name, const std::string& layers) {
            const auto pair =
                mil.op("concat", {{"values", "(" + layers + ")"}, {"axis", mil.integer(0)}}, "fp16", pairDims);
            mil.named(name, "tile", {{"x", pair}, {"reps", mil.integers(reps)}}, "fp16", cacheOut);
        };
        caches("kv_k", keys);
        caches("kv_v", values);
        logits(mil, hidden, last);
        std::vector<std::string> outputs{"logits", "kv_k", "kv_v"};
        if (aligned) {
            // The two query rows are the last two prompt positions.
            const auto queries =
                mil.op("add", {{"x", last}, {"y", mil.constant("fp32", {2, 1}, {-1, 0})}}, "fp32", {2, 1});
            alignment(mil, shape_.alignColumn, capacity, queries, {3, 1, capacity}, {2, capacity}, {3, 2, capacity});
            // Places the alignment second, between the logits and the caches.
            outputs.insert(outputs.begin() + 1, "align_attn");
        }
        mil.returns(outputs);
        mil.write(folder, prefillName);
    }
    {
        MilWriter mil;
        const auto embeds = mil.input("inputs_embeds", "fp32", {batch, 1, width});
        const auto position = mil.input("cur_len", "int32", {1});
        // Declares states for all layers, though the loop below updates those of the first two
        // only.
        for (int layer = 0; layer < shape_.layers; ++layer) {
            mil.state("kv_k_" + std::to_string(layer), "fp16", cacheDims());
            mil.state("kv_v_" + std::to_string(layer), "fp16", cacheDims());
        }
        // cur_len is the index of the row being fed, the same scale as input_len - 1 in the
        // prefill: after 40 prompt rows, the first step passes 40.
        const auto last = floatOf(mil, position);
        // With a batch of 1 the states lack the batch dimension that the keys and values carry, so
        // their shape is handed over explicitly.
        const auto stateDims = batch == 1 ? cacheDims() : Dims{};
        auto hidden = embeds;
        for (std::size_t layer = 0; layer < layers_.size(); ++layer) {
            const auto& attention = layers_[layer];
            // The new row is stored before attend() reads the cache, so the step can attend to
            // itself. decode() keeps the same order.
            const auto k = attention.store(mil, "kv_k_" + std::to_string(layer), attention.keys(mil, embeds, 1),
                                           position, 1, stateDims);
            const auto v = attention.store(mil, "kv_v_" + std::to_string(layer), attention.values(mil, embeds, 1),
                                           position, 1, stateDims);
            hidden =
                layerOutput(mil, hidden, attention.attend(mil, hidden, reach(mil, k), reach(mil, v), last, reachable));
        }
        logits(mil, hidden, last);
        std::vector<std::string> outputs{"logits"};
        if (aligned) {
            alignment(mil, shape_.alignColumn, capacity, last, {3, capacity}, {capacity}, {3, capacity});
            outputs.push_back("align_attn");
        }
        mil.returns(outputs);
        mil.write(folder, decodeName);
    }
}

// Needs at least one prefill row per batch row, and equal row counts across the batch, because the
// position is read from batch row 0 alone.
ChatterboxMilTransformer::Decoding
ChatterboxMilTransformer::decode(const std::vector<std::vector<Row>>& prefillRows,
                                 const std::function<Row(std::int64_t, std::int64_t)>& stepRow,
                                 double cfgWeight) const {
    using Rows = mil::CacheAttention::Rows;
    const auto batch = static_cast<std::size_t>(shape_.batch);
    std::vector<std::vector<Rows>> keys(batch, std::vector<Rows>(layers_.size()));
    auto values = keys;
    std::vector<Row> last(batch);
    // Adds a row to both layers' caches and makes it the row that guided() scores next.
    const auto store = [&](std::size_t b, const Row& row) {
        for (std::size_t layer = 0; layer < layers_.size(); ++layer) {
            keys[b][layer].push_back(layers_[layer].key(row));
            values[b][layer].push_back(layers_[layer].value(row));
        }
        last[b] = row;
    };
    for (std::size_t b = 0; b < batch; ++b)
        for (const auto& row : prefillRows[b])
            store(b, row);
    // The guided code scores of the last rows.
    const auto guided = [&] {
        std::vector<Row> scored(batch);
        for (std::size_t b = 0; b < batch; ++b) {
            // Starts from the newest raw row, as the graphs do. After the first step both batch
            // rows are fed the same row, so their scores differ only through the prefill rows in
            // their caches.
            auto hidden = last[b];
            for (std::size_t layer = 0; layer < layers_.size(); ++layer)
                hidden = mil::added(hidden, gained(layers_[layer].attend(hidden, keys[b][layer], values[b][layer])));
            scored[b] = head_.apply(hidden);
        }
        // Without a second row there is nothing to guide against, and cfgWeight has no effect.
        if (batch == 1) return scored[0];
        Row combined(codes);
        for (std::size_t i = 0; i < combined.size(); ++i)
            combined[i] = scored[0][i] + cfgWeight * (scored[0][i] - scored[1][i]);
        return combined;
    };

    Decoding decoding;
    decoding.smallestMargin = INFINITY;
    for (std::int64_t step = 0;; ++step) {
        const auto scores = guided();
        // Index of the newest row, equal to `last` in the graphs.
        const auto position = static_cast<std::int64_t>(keys[0][0].size()) - 1;
        const double eos = eosSlope * static_cast<double>(position - eosPosition_) + eosSlope / 2;
        const auto decision = mil::argmaxRows(scores, codes);
        const double best = scores[static_cast<std::size_t>(decision.indices.front())];
        // Covers both close calls: the best code against the runner-up, and end of speech against
        // the best code. A small result warns that the models' lower precision could tip a choice.
        decoding.smallestMargin = std::min({decoding.smallestMargin, decision.smallestMargin, std::abs(eos - best)});
        // The stop token is not added to the codes. With 40 prompt rows and eosPosition 42, `eos`
        // runs -500, -300, -100, 100; if the best scores stay between -100 and 100, three codes
        // come out. The rise of 200 per step is what ends the loop.
        if (eos > best) break;
        const auto code = static_cast<std::int64_t>(decision.indices.front());
        decoding.codes.push_back(code);
        const auto row = stepRow(code, step);
        for (std::size_t b = 0; b < batch; ++b)
            store(b, row);
    }
    return decoding;
}

} // namespace testsupport::chatterbox
