#include "tests/support/ChatterboxMilFixtures.hpp"

#include "tests/support/ChatterboxFixtures.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <string>

namespace testsupport::chatterbox {
namespace {

using mil::Dims;
using mil::MilWriter;

constexpr int cacheLayers = 30;
constexpr int attendingLayers = 2; // layers 0 and 1; the later layers' caches repeat theirs
constexpr int heads = 16;
constexpr int headWidth = 64;
constexpr int width = 1024;
constexpr int capacity = 1024;
constexpr int window = 256;
constexpr int reachable = 256; // the positions a step attends over
constexpr int batch = 2;       // conditional and unconditional rows
constexpr int codes = 64;      // speech codes the head ranks
constexpr std::int64_t vocabulary = 8194;
constexpr std::int64_t startSpeech = 6561;
constexpr std::int64_t stopSpeech = 6562;
constexpr double otherLogit = -30;
constexpr double eosSlope = 200; // end of speech: -100 the step before eosPosition, +100 from it
constexpr std::int64_t condRows = 34;                       // the default voice's conditioning rows
const std::vector<double> alignSharpness{1.0, 0.5, 2.0};    // per alignment head
const std::vector<std::int64_t> promptTokens{100, 101, 102}; // the default voice's

// The additive mask of the positions after `last` (fp32 [q, 1] or [1]) over `positions`.
std::string laterMask(MilWriter& mil, const std::string& last, const Dims& dims) {
    const auto later = mil.op(
        "greater", {{"x", mil.constant("fp32", {capacity}, mil::counting(capacity))}, {"y", last}}, "bool", dims);
    return mil.op("mul",
                  {{"x", mil.op("cast", {{"x", later}, {"dtype", mil.text("fp32")}}, "fp32", dims)}, {"y", mil.real(-1e4)}},
                  "fp32", dims);
}

// The alignment heads' scores: peaked at the first text position, sharper for some heads.
std::vector<double> alignScores() {
    std::vector<double> scores;
    for (const double sharpness : alignSharpness)
        for (int j = 0; j < capacity; ++j)
            scores.push_back(-sharpness * std::abs(j - static_cast<double>(condRows)));
    return scores;
}

std::string reach(MilWriter& mil, const std::string& cache) {
    return mil.op("slice_by_index",
                  {{"x", cache}, {"begin", mil.integers({0, 0, 0, 0})}, {"end", mil.integers({batch, heads, reachable, headWidth})}},
                  "fp16", {batch, heads, reachable, headWidth});
}

std::vector<double> tableRow(std::int64_t row) {
    std::vector<double> values(width);
    for (int c = 0; c < width; ++c)
        values[static_cast<std::size_t>(c)] = tableValue(row, c);
    return values;
}

} // namespace

ChatterboxMilRepository::ChatterboxMilRepository(std::int64_t eosPosition)
    : eosPosition_(eosPosition), head_(codes, width, 801, 0.3), stages_(500) {
    for (int layer = 0; layer < attendingLayers; ++layer)
        layers_.emplace_back(heads, headWidth, capacity, mil::CacheAttention::Layout::headsFirst,
                             static_cast<std::uint64_t>(810 + 3 * layer), batch);
}

std::string ChatterboxMilRepository::logits(MilWriter& mil, const std::string& hidden, const std::string& last) const {
    const auto scores = mil.op("reshape", {{"x", head_.write(mil, hidden, {batch, 1, codes})}, {"shape", mil.integers({batch, codes})}},
                               "fp32", {batch, codes});
    const auto fill = [&](std::int64_t count, double value) {
        return mil.op("fill", {{"shape", mil.integers({batch, count})}, {"value", mil.real(value)}}, "fp32", {batch, count});
    };
    const auto eos = mil.op(
        "add",
        {{"x", mil.op("mul", {{"x", mil.op("sub", {{"x", last}, {"y", mil.real(static_cast<double>(eosPosition_))}}, "fp32", {1})},
                              {"y", mil.real(eosSlope)}},
                      "fp32", {1})},
         {"y", mil.real(eosSlope / 2)}},
        "fp32", {1});
    const auto eosColumn = mil.op("add", {{"x", fill(1, 0)}, {"y", eos}}, "fp32", {batch, 1});
    return mil.named("logits", "concat",
                     {{"values", "(" + scores + ", " + fill(stopSpeech - codes, otherLogit) + ", " + eosColumn + ", " +
                                     fill(vocabulary - stopSpeech - 1, otherLogit) + ")"},
                      {"axis", mil.integer(1)}},
                     "fp32", {batch, vocabulary});
}

void ChatterboxMilRepository::write(const std::filesystem::path& folder) const {
    const auto tables = multilingualTables();
    mil::writeFile(folder / "tables" / "tables.safetensors", std::string(tables.begin(), tables.end()));
    const auto voice = voiceBytes();
    mil::writeFile(folder / "tables" / "voice-default.safetensors", std::string(voice.begin(), voice.end()));
    mil::writeFile(folder / "tokenizer" / "grapheme_mtl_merged_expanded_v1.json", tokenizerJson());
    {
        MilWriter mil;
        const auto embeds = mil.input("inputs_embeds", "fp32", {batch, window, width});
        const auto length = mil.input("input_len", "int32", {1});
        // Every cache position gets a row (zeros past the window, never attended to before a
        // step overwrites them).
        const auto padded = mil.op(
            "concat",
            {{"values", "(" + embeds + ", " +
                            mil.op("fill", {{"shape", mil.integers({batch, capacity - window, width})}, {"value", mil.real(0)}},
                                   "fp32", {batch, capacity - window, width}) +
                            ")"},
             {"axis", mil.integer(1)}},
            "fp32", {batch, capacity, width});
        const auto lastIndex = mil.op("sub", {{"x", length}, {"y", mil.integers({1})}}, "int32", {1});
        const auto last = mil.op("cast", {{"x", lastIndex}, {"dtype", mil.text("fp32")}}, "fp32", {1});
        auto hidden = mil.op("gather", {{"x", embeds}, {"indices", lastIndex}, {"axis", mil.integer(1)}}, "fp32",
                             {batch, 1, width});
        std::string keys, values;
        for (const auto& attention : layers_) {
            const auto k = attention.keys(mil, padded, capacity);
            const auto v = attention.values(mil, padded, capacity);
            hidden = mil.op("add", {{"x", hidden}, {"y", attention.attend(mil, hidden, reach(mil, k), reach(mil, v), last, reachable)}},
                            "fp32", {batch, 1, width});
            const auto layered = [&](const std::string& cache) {
                return mil.op("expand_dims", {{"x", cache}, {"axes", mil.integers({0})}}, "fp16",
                              {1, batch, heads, capacity, headWidth});
            };
            keys += (keys.empty() ? "" : ", ") + layered(k);
            values += (values.empty() ? "" : ", ") + layered(v);
        }
        const auto caches = [&](const std::string& name, const std::string& layers) {
            const auto pair = mil.op("concat", {{"values", "(" + layers + ")"}, {"axis", mil.integer(0)}}, "fp16",
                                     {attendingLayers, batch, heads, capacity, headWidth});
            mil.named(name, "tile", {{"x", pair}, {"reps", mil.integers({cacheLayers / attendingLayers, 1, 1, 1, 1})}},
                      "fp16", {cacheLayers, batch, heads, capacity, headWidth});
        };
        caches("kv_k", keys);
        caches("kv_v", values);
        logits(mil, hidden, last);
        // The two query rows are the last two prompt positions.
        const auto queries = mil.op("add", {{"x", last}, {"y", mil.constant("fp32", {2, 1}, {-1, 0})}}, "fp32", {2, 1});
        const auto scores = mil.op("add",
                                   {{"x", mil.constant("fp32", {3, 1, capacity}, alignScores())},
                                    {"y", laterMask(mil, queries, {2, capacity})}},
                                   "fp32", {3, 2, capacity});
        mil.named("align_attn", "softmax", {{"x", scores}, {"axis", mil.integer(-1)}}, "fp32", {3, 2, capacity});
        mil.returns({"logits", "align_attn", "kv_k", "kv_v"});
        mil.write(folder, "T3-Prefill-T256-M1024-fp16");
    }
    {
        MilWriter mil;
        const auto embeds = mil.input("inputs_embeds", "fp32", {batch, 1, width});
        const auto position = mil.input("cur_len", "int32", {1});
        for (int layer = 0; layer < cacheLayers; ++layer) {
            mil.state("kv_k_" + std::to_string(layer), "fp16", {batch, heads, capacity, headWidth});
            mil.state("kv_v_" + std::to_string(layer), "fp16", {batch, heads, capacity, headWidth});
        }
        const auto last = mil.op("cast", {{"x", position}, {"dtype", mil.text("fp32")}}, "fp32", {1});
        auto hidden = embeds;
        for (std::size_t layer = 0; layer < layers_.size(); ++layer) {
            const auto& attention = layers_[layer];
            const auto k = attention.store(mil, "kv_k_" + std::to_string(layer), attention.keys(mil, embeds, 1), position, 1);
            const auto v = attention.store(mil, "kv_v_" + std::to_string(layer), attention.values(mil, embeds, 1), position, 1);
            hidden = mil.op("add", {{"x", hidden}, {"y", attention.attend(mil, hidden, reach(mil, k), reach(mil, v), last, reachable)}},
                            "fp32", {batch, 1, width});
        }
        logits(mil, hidden, last);
        const auto scores = mil.op(
            "add", {{"x", mil.constant("fp32", {3, capacity}, alignScores())}, {"y", laterMask(mil, last, {capacity})}}, "fp32",
            {3, capacity});
        mil.named("align_attn", "softmax", {{"x", scores}, {"axis", mil.integer(-1)}}, "fp32", {3, capacity});
        mil.returns({"logits", "align_attn"});
        mil.write(folder, "T3-Decode-M1024-fp16-stateful");
    }
    stages_.write(folder, "Flow-N500-fp16", "HiFT-T1000-fp16");
}

ChatterboxMilRepository::Speech ChatterboxMilRepository::speak(const std::vector<std::int64_t>& textIds,
                                                               double cfgWeight, std::uint64_t seed) const {
    using Rows = mil::CacheAttention::Rows;
    std::vector<std::vector<Rows>> keys(batch, std::vector<Rows>(layers_.size()));
    auto values = keys;
    const auto store = [&](int b, const std::vector<double>& row) {
        for (std::size_t layer = 0; layer < layers_.size(); ++layer) {
            keys[static_cast<std::size_t>(b)][layer].push_back(layers_[layer].key(row));
            values[static_cast<std::size_t>(b)][layer].push_back(layers_[layer].value(row));
        }
    };
    // The prefill rows: the voice's conditioning, the text (with its embedding only in the
    // conditional row) over its positions, and the speech start twice.
    std::vector<double> last[batch];
    for (int b = 0; b < batch; ++b) {
        for (std::int64_t r = 0; r < condRows; ++r)
            store(b, tableRow(r));
        for (std::size_t j = 0; j < textIds.size(); ++j) {
            auto row = tableRow(static_cast<std::int64_t>(j));
            if (b == 0) row = mil::added(row, tableRow(textIds[j]));
            store(b, row);
        }
        const auto start = mil::added(tableRow(startSpeech), tableRow(0));
        store(b, start);
        store(b, start);
        last[b] = start;
    }
    // The guided code scores of the last rows.
    const auto guided = [&](const std::vector<double>* rows) {
        std::vector<double> scored[batch];
        for (int b = 0; b < batch; ++b) {
            auto hidden = rows[b];
            for (std::size_t layer = 0; layer < layers_.size(); ++layer)
                hidden = mil::added(hidden, layers_[layer].attend(hidden, keys[static_cast<std::size_t>(b)][layer],
                                                                  values[static_cast<std::size_t>(b)][layer]));
            scored[b] = head_.apply(hidden);
        }
        std::vector<double> combined(codes);
        for (std::size_t i = 0; i < combined.size(); ++i)
            combined[i] = scored[0][i] + cfgWeight * (scored[0][i] - scored[1][i]);
        return combined;
    };

    Speech speech;
    speech.smallestMargin = INFINITY;
    auto scores = guided(last);
    for (std::int64_t step = 0;; ++step) {
        const auto position = static_cast<std::int64_t>(keys[0][0].size()) - 1;
        const double eos = eosSlope * static_cast<double>(position - eosPosition_) + eosSlope / 2;
        const auto decision = mil::argmaxRows(scores, codes);
        const double best = scores[static_cast<std::size_t>(decision.indices.front())];
        speech.smallestMargin = std::min({speech.smallestMargin, decision.smallestMargin, std::abs(eos - best)});
        if (eos > best) break;
        const auto code = static_cast<std::int64_t>(decision.indices.front());
        if (!speech.codes.empty() && speech.codes.back() == code)
            throw std::logic_error("the fixture's network repeats a code, which the engine answers with end of speech");
        speech.codes.push_back(code);
        const auto row = mil::added(tableRow(code), tableRow(step + 1));
        for (int b = 0; b < batch; ++b) {
            store(b, row);
            last[b] = row;
        }
        scores = guided(last);
    }
    norvox::SplitMix64 rng(seed);
    for (std::size_t drawn = 0; drawn <= speech.codes.size(); ++drawn) // one draw per sampled token
        rng.nextUnit53();
    std::vector<double> promptFeat;
    for (std::int64_t r = 0; r < 2 * static_cast<std::int64_t>(promptTokens.size()); ++r)
        for (int c = 0; c < 80; ++c)
            promptFeat.push_back(tableValue(r, c));
    speech.audio = stages_.speak(speech.codes, promptTokens, promptFeat, 0.25, rng);
    return speech;
}

} // namespace testsupport::chatterbox
