/*
 * Writes small language and codec networks as ML Program bundles and computes the same networks in
 * plain loops, so that an engine's result on the bundles can be held against speak(). Both sides
 * use the tables and layers made once in the constructor, and a change to the arithmetic of one
 * side has to be made in the other too. The prefill turns the prompt into caches and the first
 * logits, the decode stores one row per step and attends over the caches, and the codec turns the
 * drawn codes into audio.
 */
#include "tests/support/NeuTtsMilFixtures.hpp"

#include "tests/support/NeuTtsFixtures.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

namespace testsupport::neutts {
namespace {

using mil::Dims;
using mil::MilWriter;

// Has to stay a multiple of attendingLayers, because the prefill fills its caches by tiling that
// pair 28 / 2 = 14 times.
constexpr int cacheLayers = 28;
constexpr int attendingLayers = 2; // layers 0 and 1; the later layers' caches repeat theirs
constexpr int heads = 4;
constexpr int headWidth = 128;
constexpr int width = heads * headWidth;
constexpr int capacity = 2048;
constexpr int window = 768;
constexpr int reachable = 256; // the positions a decode step attends over
constexpr int rank = 8;        // the token and code embeddings' inner width
constexpr int codes = 64;      // speech codes the head ranks
constexpr std::int64_t endToken = 5;
constexpr std::int64_t speech0 = 100;
constexpr std::int64_t codebook = 65536;
constexpr int hop = 480;
constexpr double endLogit = 100;   // above every code's logit
constexpr double otherLogit = -30; // below every code's logit
constexpr std::int64_t V = NeuTtsMilRepository::vocabulary;

} // namespace

NeuTtsMilRepository::NeuTtsMilRepository()
    : tokenTable_(mil::noise(static_cast<std::size_t>(V * rank), 1.0, 601)),
      codecTable_(mil::noise(static_cast<std::size_t>(codebook * rank), 1.0, 602)), up_(width, rank, 603),
      head_(codes, width, 604, 0.3), codec_(hop, rank, 605) {
    for (int layer = 0; layer < attendingLayers; ++layer)
        layers_.emplace_back(heads, headWidth, capacity, mil::CacheAttention::Layout::headsFirst,
                             static_cast<std::uint64_t>(610 + 3 * layer));
}

// Looks up a row of 8 values per id, widens it to 512 with up_ and squashes it with tanh.
// embedded() does the same for one id in doubles and must be kept in step.
std::string NeuTtsMilRepository::embed(MilWriter& mil, const std::string& ids, std::int64_t count) const {
    const auto rows = mil.op(
        "gather", {{"x", mil.constant("fp32", {V, rank}, tokenTable_)}, {"indices", ids}, {"axis", mil.integer(0)}},
        "fp32", {1, count, rank});
    return mil.op("tanh", {{"x", up_.write(mil, rows, {1, count, width})}}, "fp32", {1, count, width});
}

// Joins three pieces along the vocabulary: ids 0 to 99 with fixed values, of which the end token's
// is the high one, ids 100 to 163 with the network's 64 scores, and the remaining 65476 ids with
// the low value. The pieces must add up to V. The name is a parameter because the prefill and the
// decode call this output differently.
std::string NeuTtsMilRepository::logits(MilWriter& mil, const std::string& hidden, const std::string& name) const {
    std::vector<double> leading(static_cast<std::size_t>(speech0), otherLogit);
    leading[endToken] = endLogit;
    const auto scores =
        mil.op("reshape", {{"x", head_.write(mil, hidden, {1, 1, codes})}, {"shape", mil.integers({1, codes})}}, "fp32",
               {1, codes});
    const auto trailing =
        mil.op("fill", {{"shape", mil.integers({1, V - speech0 - codes})}, {"value", mil.real(otherLogit)}}, "fp32",
               {1, V - speech0 - codes});
    return mil.named(
        name, "concat",
        {{"values", "(" + mil.constant("fp32", {1, speech0}, leading) + ", " + scores + ", " + trailing + ")"},
         {"axis", mil.integer(1)}},
        "fp32", {1, V});
}

void NeuTtsMilRepository::write(const std::filesystem::path& folder) const {
    {
        MilWriter mil;
        const auto ids = mil.input("input_ids", "int32", {1, window});
        const auto length = mil.input("input_len", "int32", {1});
        // Every cache position gets a row (those past the prompt from the padding id 0, never
        // attended to before the decode overwrites them), so the caches need no padding.
        const auto padded =
            mil.op("pad", {{"x", ids}, {"pad", mil.integers({0, capacity - window})}}, "int32", {1, capacity});
        const auto rows = embed(mil, padded, capacity);
        // A prompt of 12 tokens has its last row at index 11. The integer form gathers that row as
        // the query, and the fp32 form tells attend the position it stands at.
        const auto lastIndex = mil.op("sub", {{"x", length}, {"y", mil.integers({1})}}, "int32", {1});
        const auto last = mil.op("cast", {{"x", lastIndex}, {"dtype", mil.text("fp32")}}, "fp32", {1});
        auto hidden =
            mil.op("gather", {{"x", rows}, {"indices", lastIndex}, {"axis", mil.integer(1)}}, "fp32", {1, 1, width});
        std::string keys, values;
        for (const auto& attention : layers_) {
            const auto k = attention.keys(mil, rows, capacity, "fp32");
            const auto v = attention.values(mil, rows, capacity, "fp32");
            // The prefill attends over fp16 copies, the type of the decode's states, so both
            // models see the cached rows at the same precision. The outputs themselves stay fp32.
            const auto half = [&](const std::string& cache) {
                return mil.op("cast", {{"x", cache}, {"dtype", mil.text("fp16")}}, "fp16", attention.cacheDims());
            };
            // Each layer's result is the next layer's query, while the keys and values of every
            // layer come from the embedded tokens. A cached row therefore depends on its own token
            // alone, which is what lets the decode add one row at a time.
            hidden = attention.attend(mil, hidden, half(k), half(v), last);
            keys += (keys.empty() ? "" : ", ") + k;
            values += (values.empty() ? "" : ", ") + v;
        }
        // Layer-major: the attending layers' pair over and over, so every layer of the caches
        // differs from its neighbours.
        const auto caches = [&](const std::string& name, const std::string& layers) {
            // The pair becomes [2, 4, 2048, 128], and tiling makes layer l a copy of layer l % 2:
            // layer 26 repeats layer 0 and layer 27 repeats layer 1.
            const auto pair = mil.op("concat", {{"values", "(" + layers + ")"}, {"axis", mil.integer(0)}}, "fp32",
                                     {attendingLayers, heads, capacity, headWidth});
            mil.named(name, "tile", {{"x", pair}, {"reps", mil.integers({cacheLayers / attendingLayers, 1, 1, 1})}},
                      "fp32", {cacheLayers, heads, capacity, headWidth});
        };
        caches("kv_k", keys);
        caches("kv_v", values);
        logits(mil, hidden, "logits_last");
        mil.returns({"logits_last", "kv_k", "kv_v"});
        mil.write(folder, "LM-Prefill-T768-M2048-fp16");
    }
    {
        MilWriter mil;
        const auto ids = mil.input("input_ids", "int32", {1, 1});
        const auto position = mil.input("cur_len", "int32", {1});
        // The 28 pairs match the layers of the prefill's caches, although the loop below stores
        // into and reads from the first two pairs.
        for (int layer = 0; layer < cacheLayers; ++layer) {
            mil.state("kv_k_" + std::to_string(layer), "fp16", {1, heads, capacity, headWidth});
            mil.state("kv_v_" + std::to_string(layer), "fp16", {1, heads, capacity, headWidth});
        }
        const auto row = embed(mil, ids, 1);
        const auto last = mil.op("cast", {{"x", position}, {"dtype", mil.text("fp32")}}, "fp32", {1});
        // The decode attends over the first positions only, which a road never passes.
        const auto reach = [&](const std::string& cache) {
            return mil.op("slice_by_index",
                          {{"x", cache},
                           {"begin", mil.integers({0, 0, 0, 0})},
                           {"end", mil.integers({1, heads, reachable, headWidth})}},
                          "fp16", {1, heads, reachable, headWidth});
        };
        auto hidden = row;
        for (std::size_t layer = 0; layer < layers_.size(); ++layer) {
            const auto& attention = layers_[layer];
            // The new row is stored first and reach slices what store returns, so the step also
            // attends to its own token. Slicing the state as it was before would leave that token
            // out.
            const auto k =
                attention.store(mil, "kv_k_" + std::to_string(layer), attention.keys(mil, row, 1), position, 1);
            const auto v =
                attention.store(mil, "kv_v_" + std::to_string(layer), attention.values(mil, row, 1), position, 1);
            hidden = attention.attend(mil, hidden, reach(k), reach(v), last, reachable);
        }
        logits(mil, hidden, "logits");
        mil.returns({"logits"});
        mil.write(folder, "LM-Decode-M2048-fp16-stateful");
    }
    {
        MilWriter mil;
        const auto input = mil.input("codes", "int32", {1, -1});
        const auto rows = mil.op(
            "gather",
            {{"x", mil.constant("fp32", {codebook, rank}, codecTable_)}, {"indices", input}, {"axis", mil.integer(0)}},
            "fp32", {1, -1, rank});
        const auto frames = mil.op("tanh", {{"x", codec_.write(mil, rows, {1, -1, hop})}}, "fp32", {1, -1, hop});
        // Lays the frames end to end in the order of the codes: three codes give [1, 3, 480] and
        // then 1440 samples.
        mil.named("audio", "reshape", {{"x", frames}, {"shape", mil.integers({1, -1})}}, "fp32", {1, -1});
        mil.returns({"audio"});
        mil.write(folder, "NeuCodec-Decoder-fp16");
    }
    mil::writeFile(folder / "tokenizer.json", tokenizerJson());
    for (const char* speaker : {"emily", "paul", "sophie", "steven"})
        mil::writeFile(folder / "samples" / (std::string(speaker) + ".json"),
                       R"({"codes": [7, 40, 12], "text": "hi"})");
}

// The id is not checked and must lie in 0 to V - 1. Speech code 7 is token 107, whose row is the
// values 856 to 863 of the table.
std::vector<double> NeuTtsMilRepository::embedded(std::int64_t id) const {
    const std::vector<double> row(tokenTable_.begin() + id * rank, tokenTable_.begin() + (id + 1) * rank);
    auto out = up_.apply(row);
    for (auto& v : out)
        v = std::tanh(v);
    return out;
}

// Entry i is the score of speech code i, that is of token 100 + i. The end token has no entry
// here, so speak() draws as if it were barred.
std::vector<double> NeuTtsMilRepository::codeScores(std::vector<double> hidden) const { return head_.apply(hidden); }

// Replays prefill and decode with caches that grow by one row per token. The prompt must not be
// empty, because its last token supplies the first query. With a minNewTokens of 0 the codes and
// the audio are empty and the smallest margin stays infinite.
NeuTtsMilRepository::Speech NeuTtsMilRepository::speak(const std::vector<std::int64_t>& prompt,
                                                       int minNewTokens) const {
    std::vector<mil::CacheAttention::Rows> keys(layers_.size()), values(layers_.size());
    const auto store = [&](const std::vector<double>& row) {
        for (std::size_t layer = 0; layer < layers_.size(); ++layer) {
            keys[layer].push_back(layers_[layer].key(row));
            values[layer].push_back(layers_[layer].value(row));
        }
    };
    // The last row's hidden state after the attending layers.
    const auto forward = [&](std::vector<double> hidden) {
        for (std::size_t layer = 0; layer < layers_.size(); ++layer)
            hidden = layers_[layer].attend(hidden, keys[layer], values[layer]);
        return hidden;
    };
    std::vector<double> hidden;
    // Every prompt token leaves its keys and values behind, but just the last one's embedding
    // survives the loop as the query, like the row the prefill gathers. The attention runs after
    // the loop, when the whole prompt is stored.
    for (const auto id : prompt) {
        hidden = embedded(id);
        store(hidden);
    }
    hidden = forward(hidden);

    Speech speech;
    speech.smallestMargin = INFINITY;
    for (int drawn = 0; drawn < minNewTokens; ++drawn) {
        const auto decisions = mil::argmaxRows(codeScores(hidden), codes);
        speech.smallestMargin = std::min(speech.smallestMargin, decisions.smallestMargin);
        const auto code = decisions.indices.front();
        speech.codes.push_back(code);
        // The drawn code goes back in as token 100 + code and is stored before attending, in the
        // same order as in the decode model. After the last draw the new hidden state is no longer
        // read.
        const auto row = embedded(speech0 + code);
        store(row);
        hidden = forward(row);
    }
    // Each code is decoded by itself into 480 samples, with no context from its neighbours, as the
    // codec model does row by row.
    for (const auto code : speech.codes) {
        const std::vector<double> row(codecTable_.begin() + code * rank, codecTable_.begin() + (code + 1) * rank);
        for (const double v : codec_.apply(row))
            speech.audio.push_back(std::tanh(v));
    }
    return speech;
}

} // namespace testsupport::neutts
