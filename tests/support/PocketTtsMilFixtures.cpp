#include "tests/support/PocketTtsMilFixtures.hpp"

#include "platform/core/Files.hpp"
#include "tests/support/SafetensorsBytes.hpp"
#include "tests/support/SentencePieceModelBytes.hpp"

#include <cmath>
#include <optional>
#include <span>

namespace testsupport::pocket {
namespace {

using mil::Dims;
using mil::Matrix;
using mil::MilWriter;

constexpr int layers = 6;         // the english pack's transformer layers
constexpr int width = 1024;       // transformer and embedding width
constexpr int heads = 16;
constexpr int headWidth = 64;
constexpr int capacity = 512;     // cache positions
constexpr int window = 256;       // conditioning rows of one prefill call
constexpr int latentWidth = 32;
constexpr int hop = 1920;         // samples a frame
constexpr int tableRows = 64;     // text embedding rows
constexpr int voiceRows = PocketTtsMilPack::voicePositions;
constexpr double eosSlope = 10;   // logit per cache position: a unit tanh cannot move the decision
const Dims cacheDims{1, capacity, heads, headWidth};

void writeBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(file.parent_path());
    platform::files::writeAtomically(file, std::as_bytes(std::span(bytes)));
}

void writeFloats(const std::filesystem::path& file, const std::vector<double>& values) {
    std::vector<float> floats(values.begin(), values.end());
    const auto bytes = std::as_bytes(std::span(floats));
    writeBytes(file, std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size()));
}

std::string keyState(int layer) { return "k_cache" + std::to_string(layer); }
std::string valueState(int layer) { return "v_cache" + std::to_string(layer); }

// The begin and end of `rows` cache positions from `position` (fp32 [1]), as slice bounds.
std::pair<std::string, std::string> rowBounds(MilWriter& mil, const std::string& position, int rows) {
    const auto at = mil.op("cast", {{"x", position}, {"dtype", mil.text("int32")}}, "int32", {1});
    const auto begin = mil.op("concat",
                              {{"values", "(" + mil.integers({0}) + ", " + at + ", " + mil.integers({0, 0}) + ")"},
                               {"axis", mil.integer(0)}},
                              "int32", {4});
    const auto end = mil.op("add", {{"x", begin}, {"y", mil.integers({1, rows, heads, headWidth})}}, "int32", {4});
    return {begin, end};
}

// Stores `rows` (fp32 [1, n, 1024]) scaled per column into the state from the bounds on; gives
// the state's new value.
std::string storeRows(MilWriter& mil, const std::string& rows, const std::vector<double>& scale, int n,
                      const std::string& state, const std::pair<std::string, std::string>& bounds) {
    const auto scaled = mil.op("mul", {{"x", rows}, {"y", mil.constant("fp32", {width}, scale)}}, "fp32", {1, n, width});
    const auto split = mil.op("reshape", {{"x", scaled}, {"shape", mil.integers({1, n, heads, headWidth})}}, "fp32",
                              {1, n, heads, headWidth});
    const auto halves = mil.op("cast", {{"x", split}, {"dtype", mil.text("fp16")}}, "fp16", {1, n, heads, headWidth});
    const auto held = mil.op("read_state", {{"input", state}}, "fp16", cacheDims);
    const auto updated = mil.op(
        "slice_update", {{"x", held}, {"update", halves}, {"begin", bounds.first}, {"end", bounds.second}}, "fp16",
        cacheDims);
    mil.call("write_state", {{"data", updated}, {"input", state}});
    return updated;
}

// A cache state as fp32 [1, 16, 512, 64], heads first.
std::string headsFirst(MilWriter& mil, const std::string& cache) {
    const auto wide = mil.op("cast", {{"x", cache}, {"dtype", mil.text("fp32")}}, "fp32", cacheDims);
    return mil.op("transpose", {{"x", wide}, {"perm", mil.integers({0, 2, 1, 3})}}, "fp32",
                  {1, heads, capacity, headWidth});
}

void declareStates(MilWriter& mil) {
    for (int layer = 0; layer < layers; ++layer) {
        mil.state(keyState(layer), "fp16", cacheDims);
        mil.state(valueState(layer), "fp16", cacheDims);
    }
}

// Per-head softmax(q·kᵀ/8)·v of one query row over the given key and value rows.
std::vector<double> attend(const std::vector<double>& q, const std::vector<std::vector<double>>& keys,
                           const std::vector<std::vector<double>>& values) {
    std::vector<double> out(width, 0.0);
    std::vector<double> scores(keys.size());
    for (int h = 0; h < heads; ++h) {
        const auto base = static_cast<std::size_t>(h * headWidth);
        double top = -INFINITY;
        for (std::size_t j = 0; j < keys.size(); ++j) {
            double dot = 0;
            for (std::size_t i = 0; i < headWidth; ++i)
                dot += q[base + i] * keys[j][base + i];
            scores[j] = dot / std::sqrt(double{headWidth});
            top = std::max(top, scores[j]);
        }
        double total = 0;
        for (auto& s : scores) {
            s = std::exp(s - top);
            total += s;
        }
        for (std::size_t j = 0; j < keys.size(); ++j)
            for (std::size_t i = 0; i < headWidth; ++i)
                out[base + i] += scores[j] / total * values[j][base + i];
    }
    return out;
}

std::vector<double> scaledHalves(std::span<const double> row, const std::vector<double>& scale) {
    std::vector<double> out(row.size());
    for (std::size_t i = 0; i < row.size(); ++i)
        out[i] = mil::half(static_cast<float>(row[i]) * static_cast<float>(scale[i]));
    return out;
}

} // namespace

PocketTtsMilPack::PocketTtsMilPack(std::int64_t eosPosition)
    : eosPosition_(eosPosition), textTable_(mil::noise(std::size_t{tableRows} * width, 1.0, 501)),
      bos_(mil::noise(latentWidth, 1.0, 502)), bosBeforeVoice_(mil::noise(width, 1.0, 503)),
      voice_(mil::noise(std::size_t{layers} * voiceRows * 2 * width, 1.0, 504)),
      mimiInit_(mil::noise(latentWidth, 1.0, 505)), embed_(width, latentWidth, 506, 0.5), flow_(latentWidth, width, 507, 0.1),
      eos_(1, width, 508, 0.1), mimi_(hop, 2 * latentWidth, 509, 0.5) {
    for (int layer = 0; layer < layers; ++layer) {
        const auto seed = static_cast<std::uint64_t>(510 + 3 * layer);
        keyScale_.push_back(mil::noise(width, 2.0, seed));
        valueScale_.push_back(mil::noise(width, 1.0, seed + 1));
        queryScale_.push_back(mil::noise(width, 2.0, seed + 2));
    }
}

std::vector<std::uint8_t> PocketTtsMilPack::tokenizerBytes() {
    SentencePieceModelBytes tokenizer;
    tokenizer.piece("\u2581", -1);
    for (char letter = 'a'; letter <= 'z'; ++letter)
        tokenizer.piece(std::string(1, letter), -2);
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        tokenizer.piece(std::string(1, letter), -2);
    tokenizer.piece(".", -2);
    return tokenizer.bytes();
}

void PocketTtsMilPack::write(const std::filesystem::path& packFolder) const {
    MilWriter mil;
    const auto writeGenerate = [&] {
        const auto sequence = mil.input("sequence", "fp32", {1, 1, latentWidth});
        const auto noise = mil.input("latent_init", "fp32", {1, latentWidth});
        const auto position = mil.input("position", "fp32", {1});
        declareStates(mil);
        const auto row = mil.op("tanh", {{"x", embed_.write(mil, sequence, {1, 1, width})}}, "fp32", {1, 1, width});
        const auto bounds = rowBounds(mil, position, 1);
        // Positions past the one being written are masked out.
        const auto later = mil.op("greater", {{"x", mil.constant("fp32", {capacity}, mil::counting(capacity))},
                                              {"y", position}},
                                  "bool", {capacity});
        const auto mask = mil.op(
            "mul", {{"x", mil.op("cast", {{"x", later}, {"dtype", mil.text("fp32")}}, "fp32", {capacity})},
                    {"y", mil.real(-1e4)}},
            "fp32", {capacity});
        auto hidden = row;
        for (int layer = 0; layer < layers; ++layer) {
            const auto keys = headsFirst(
                mil, storeRows(mil, row, keyScale_[static_cast<std::size_t>(layer)], 1, keyState(layer), bounds));
            const auto values = headsFirst(
                mil, storeRows(mil, row, valueScale_[static_cast<std::size_t>(layer)], 1, valueState(layer), bounds));
            const auto query = mil.op(
                "transpose",
                {{"x", mil.op("reshape",
                              {{"x", mil.op("mul",
                                            {{"x", hidden},
                                             {"y", mil.constant("fp32", {width},
                                                                queryScale_[static_cast<std::size_t>(layer)])}},
                                            "fp32", {1, 1, width})},
                               {"shape", mil.integers({1, 1, heads, headWidth})}},
                              "fp32", {1, 1, heads, headWidth})},
                 {"perm", mil.integers({0, 2, 1, 3})}},
                "fp32", {1, heads, 1, headWidth});
            const auto scores = mil.op(
                "matmul", {{"x", query}, {"y", keys}, {"transpose_x", mil.flag(false)}, {"transpose_y", mil.flag(true)}},
                "fp32", {1, heads, 1, capacity});
            const auto masked = mil.op(
                "add", {{"x", mil.op("mul", {{"x", scores}, {"y", mil.real(0.125)}}, "fp32", {1, heads, 1, capacity})},
                        {"y", mask}},
                "fp32", {1, heads, 1, capacity});
            const auto weights = mil.op("softmax", {{"x", masked}, {"axis", mil.integer(-1)}}, "fp32",
                                        {1, heads, 1, capacity});
            const auto attended = mil.op("matmul",
                                         {{"x", weights},
                                          {"y", values},
                                          {"transpose_x", mil.flag(false)},
                                          {"transpose_y", mil.flag(false)}},
                                         "fp32", {1, heads, 1, headWidth});
            const auto joined = mil.op(
                "reshape",
                {{"x", mil.op("transpose", {{"x", attended}, {"perm", mil.integers({0, 2, 1, 3})}}, "fp32",
                              {1, 1, heads, headWidth})},
                 {"shape", mil.integers({1, 1, width})}},
                "fp32", {1, 1, width});
            hidden = mil.op("add", {{"x", hidden}, {"y", joined}}, "fp32", {1, 1, width});
        }
        const auto drift = mil.op(
            "reshape",
            {{"x", mil.op("tanh", {{"x", flow_.write(mil, hidden, {1, 1, latentWidth})}}, "fp32", {1, 1, latentWidth})},
             {"shape", mil.integers({1, latentWidth})}},
            "fp32", {1, latentWidth});
        mil.named("latent_final", "add", {{"x", noise}, {"y", drift}}, "fp32", {1, latentWidth});
        const auto reached = mil.op(
            "mul",
            {{"x", mil.op("sub", {{"x", position}, {"y", mil.real(static_cast<double>(eosPosition_))}}, "fp32", {1})},
             {"y", mil.real(eosSlope)}},
            "fp32", {1});
        mil.named("is_eos", "add",
                  {{"x", mil.op("tanh", {{"x", eos_.write(mil, hidden, {1, 1, 1})}}, "fp32", {1, 1, 1})},
                   {"y", reached}},
                  "fp32", {1, 1, 1});
        mil.returns({"latent_final", "is_eos"});
    };
    writeGenerate(); // "main", the default function, is the generate step
    mil.function("prefill");
    {
        const auto conditioning = mil.input("conditioning", "fp32", {1, window, width});
        const auto valid = mil.input("valid_len", "fp32", {1});
        const auto position = mil.input("position", "fp32", {1});
        declareStates(mil);
        const auto bounds = rowBounds(mil, position, window);
        for (int layer = 0; layer < layers; ++layer) {
            storeRows(mil, conditioning, keyScale_[static_cast<std::size_t>(layer)], window, keyState(layer), bounds);
            storeRows(mil, conditioning, valueScale_[static_cast<std::size_t>(layer)], window, valueState(layer),
                      bounds);
        }
        mil.named("new_position", "add", {{"x", position}, {"y", valid}}, "fp32", {1});
        mil.returns({"new_position"});
    }
    mil.function("generate");
    writeGenerate();
    mil.write(packFolder, "pocket_state");

    MilWriter mimi;
    const auto latent = mimi.input("latent", "fp32", {1, latentWidth});
    const auto previous = mimi.input("conv0_prev", "fp32", {1, latentWidth, 1});
    const auto offset = mimi.input("attn0_offset", "fp32", {1});
    const auto pair = mimi.op(
        "concat",
        {{"values", "(" + latent + ", " +
                        mimi.op("reshape", {{"x", previous}, {"shape", mimi.integers({1, latentWidth})}}, "fp32",
                                {1, latentWidth}) +
                        ")"},
         {"axis", mimi.integer(1)}},
        "fp32", {1, 2 * latentWidth});
    const auto shifted = mimi.op("add",
                                 {{"x", mimi_.write(mimi, pair, {1, hop})},
                                  {"y", mimi.op("mul", {{"x", offset}, {"y", mimi.real(0.25)}}, "fp32", {1})}},
                                 "fp32", {1, hop});
    mimi.named("audio", "reshape",
               {{"x", mimi.op("tanh", {{"x", shifted}}, "fp32", {1, hop})}, {"shape", mimi.integers({1, 1, hop})}},
               "fp32", {1, 1, hop});
    mimi.named("var_41", "reshape", {{"x", latent}, {"shape", mimi.integers({1, latentWidth, 1})}}, "fp32",
               {1, latentWidth, 1});
    mimi.named("var_57", "add", {{"x", offset}, {"y", mimi.real(1)}}, "fp32", {1});
    mimi.returns({"audio", "var_41", "var_57"});
    mimi.write(packFolder, "mimi_decoder");

    const auto constants = packFolder / "constants_bin";
    writeFloats(constants / "bos_emb.bin", bos_);
    writeFloats(constants / "bos_before_voice.bin", bosBeforeVoice_);
    writeFloats(constants / "text_embed_table.bin", textTable_);
    writeFloats(constants / "mimi_init_state" / "conv0_prev.bin", mimiInit_);
    writeBytes(constants / "tokenizer.model", tokenizerBytes());
    SafetensorsBytes alba;
    const auto perLayer = std::size_t{voiceRows} * 2 * width;
    for (int layer = 0; layer < layers; ++layer) {
        const std::string prefix = "transformer.layers." + std::to_string(layer) + ".self_attn/";
        const auto first = voice_.begin() + static_cast<std::ptrdiff_t>(perLayer * static_cast<std::size_t>(layer));
        alba.floats(prefix + "cache", {2, 1, voiceRows, heads, headWidth},
                    std::vector<float>(first, first + static_cast<std::ptrdiff_t>(perLayer)))
            .int64s(prefix + "offset", {1}, {voiceRows});
    }
    writeBytes(constants / "alba.safetensors", alba.bytes());
}

std::vector<double> PocketTtsMilPack::speak(const std::vector<int>& ids, int tail) const {
    using Rows = std::vector<std::vector<double>>;
    std::vector<Rows> keys(layers), values(layers);
    const auto perLayer = std::size_t{voiceRows} * 2 * width;
    for (std::size_t layer = 0; layer < layers; ++layer) {
        const std::span<const double> snapshot(voice_.data() + perLayer * layer, perLayer);
        for (std::size_t r = 0; r < voiceRows; ++r) {
            const auto rounded = [](std::span<const double> row) {
                std::vector<double> out;
                for (const double v : row)
                    out.push_back(mil::half(static_cast<float>(v)));
                return out;
            };
            keys[layer].push_back(rounded(snapshot.subspan(r * width, width)));
            values[layer].push_back(rounded(snapshot.subspan((voiceRows + r) * width, width)));
        }
    }
    const auto store = [&](std::span<const double> row) {
        for (std::size_t layer = 0; layer < layers; ++layer) {
            keys[layer].push_back(scaledHalves(row, keyScale_[layer]));
            values[layer].push_back(scaledHalves(row, valueScale_[layer]));
        }
    };
    for (const int id : ids)
        store(std::span(textTable_).subspan(static_cast<std::size_t>(id) * width, width));

    std::vector<double> audio;
    std::vector<double> sequence(bos_.begin(), bos_.end());
    std::vector<double> previous(mimiInit_.begin(), mimiInit_.end());
    std::optional<int> eosStep;
    for (int step = 0;; ++step) {
        const auto position = static_cast<double>(keys[0].size());
        auto row = embed_.apply(sequence);
        for (auto& v : row)
            v = std::tanh(v);
        store(row);
        auto hidden = row;
        for (std::size_t layer = 0; layer < layers; ++layer) {
            std::vector<double> query(width);
            for (std::size_t i = 0; i < width; ++i)
                query[i] = hidden[i] * static_cast<float>(queryScale_[layer][i]);
            hidden = mil::added(hidden, attend(query, keys[layer], values[layer]));
        }
        auto latent = flow_.apply(hidden);
        for (auto& v : latent)
            v = std::tanh(v);
        const double logit = eosSlope * (position - static_cast<double>(eosPosition_)) + std::tanh(eos_.apply(hidden)[0]);
        if (!eosStep && logit > -4) eosStep = step;
        if (eosStep && step >= *eosStep + tail) break;
        std::vector<double> pair(latent);
        pair.insert(pair.end(), previous.begin(), previous.end());
        for (const double v : mimi_.apply(pair))
            audio.push_back(std::tanh(v + 0.25 * step));
        previous = latent;
        sequence = latent;
    }
    return audio;
}

} // namespace testsupport::pocket
