/*
 * Builds one small deterministic network in two forms: `write` emits it as MIL programs with the
 * constants they read, and `speak` runs the same arithmetic in C++ to give the samples expected
 * from that pack. Both draw on the same seeded members, so a changed step, order or tanh in one
 * has to be matched in the other. Text rows fill per-layer key and value caches; each step then
 * goes through embedding, attention and flow head to a latent, which the decoder turns into a
 * frame and which feeds the next step.
 */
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

constexpr int layers = 6;   // the english pack's transformer layers
constexpr int width = 1024; // transformer and embedding width
constexpr int heads = 16;
constexpr int headWidth = 64;
constexpr int capacity = 512; // cache positions
constexpr int window = 256;   // conditioning rows of one prefill call
constexpr int latentWidth = 32;
constexpr int hop = 1920;     // samples a frame
constexpr int tableRows = 64; // text embedding rows
constexpr int voiceRows = PocketTtsMilPack::voicePositions;
constexpr double eosSlope = 10; // logit per cache position: a unit tanh cannot move the decision
// One position is 16 × 64 = 1024 values, so a transformer row fits exactly one cache position.
const Dims cacheDims{1, capacity, heads, headWidth};

void writeBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(file.parent_path());
    platform::files::writeAtomically(file, std::as_bytes(std::span(bytes)));
}

// Narrows to 32-bit floats and writes their raw bytes without a header, so 32 values make a file
// of 128 bytes.
void writeFloats(const std::filesystem::path& file, const std::vector<double>& values) {
    std::vector<float> floats(values.begin(), values.end());
    const auto bytes = std::as_bytes(std::span(floats));
    writeBytes(file, std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size()));
}

std::string keyState(int layer) { return "k_cache" + std::to_string(layer); }
std::string valueState(int layer) { return "v_cache" + std::to_string(layer); }

// The engine's position (fp32 [1]) as an index.
std::string index(MilWriter& mil, const std::string& position) {
    return mil.op("cast", {{"x", position}, {"dtype", mil.text("int32")}}, "int32", {1});
}

void declareStates(MilWriter& mil) {
    for (int layer = 0; layer < layers; ++layer) {
        mil.state(keyState(layer), "fp16", cacheDims);
        mil.state(valueState(layer), "fp16", cacheDims);
    }
}

} // namespace

// The seeds are constants, so two packs differ only in `eosPosition`. `voice_` holds 6 × 4 × 2 ×
// 1024 = 49152 values, one layer after the other.
PocketTtsMilPack::PocketTtsMilPack(std::int64_t eosPosition)
    : eosPosition_(eosPosition), textTable_(mil::noise(std::size_t{tableRows} * width, 1.0, 501)),
      bos_(mil::noise(latentWidth, 1.0, 502)), bosBeforeVoice_(mil::noise(width, 1.0, 503)),
      voice_(mil::noise(std::size_t{layers} * voiceRows * 2 * width, 1.0, 504)),
      mimiInit_(mil::noise(latentWidth, 1.0, 505)), embed_(width, latentWidth, 506, 0.5),
      flow_(latentWidth, width, 507, 0.1), eos_(1, width, 508, 0.1), mimi_(hop, 2 * latentWidth, 509, 0.5) {
    // Seeds run 510, 513 and so on up to 525, clear of the 501 to 509 used above.
    for (int layer = 0; layer < layers; ++layer)
        layers_.emplace_back(heads, headWidth, capacity, mil::CacheAttention::Layout::positionsFirst,
                             static_cast<std::uint64_t>(510 + 3 * layer));
}

// Adds 1 + 26 + 26 + 1 = 54 pieces, which stays below the 64 rows of the text table that token ids
// index. Adding pieces means checking `tableRows` too.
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
    // Emits into whichever function `mil` has open, so one body serves both the default function
    // and "generate". The caches are declared inside because the body refers to them by name in
    // each function.
    const auto writeGenerate = [&] {
        const auto sequence = mil.input("sequence", "fp32", {1, 1, latentWidth});
        const auto noise = mil.input("latent_init", "fp32", {1, latentWidth});
        const auto position = mil.input("position", "fp32", {1});
        declareStates(mil);
        const auto row = mil.op("tanh", {{"x", embed_.write(mil, sequence, {1, 1, width})}}, "fp32", {1, 1, width});
        const auto at = index(mil, position);
        auto hidden = row;
        for (int layer = 0; layer < layers; ++layer) {
            const auto& attention = layers_[static_cast<std::size_t>(layer)];
            // Keys and values come from `row`, the embedded input, and not from `hidden`, which
            // changes from layer to layer. The store precedes the attention so that the step also
            // sees its own position; `speak` keeps the same order.
            const auto keys = attention.store(mil, keyState(layer), attention.keys(mil, row, 1), at, 1);
            const auto values = attention.store(mil, valueState(layer), attention.values(mil, row, 1), at, 1);
            hidden = mil.op("add", {{"x", hidden}, {"y", attention.attend(mil, hidden, keys, values, position)}},
                            "fp32", {1, 1, width});
        }
        // The head works on [1, 1, 32] while the noise is [1, 32], hence the reshape before the
        // sum. With zero noise the latent is the tanh alone, which is what `speak` computes.
        const auto drift = mil.op(
            "reshape",
            {{"x", mil.op("tanh", {{"x", flow_.write(mil, hidden, {1, 1, latentWidth})}}, "fp32", {1, 1, latentWidth})},
             {"shape", mil.integers({1, latentWidth})}},
            "fp32", {1, latentWidth});
        mil.named("latent_final", "add", {{"x", noise}, {"y", drift}}, "fp32", {1, latentWidth});
        // The logit is 10 × (position - eosPosition) plus a tanh between -1 and 1. One position
        // early it is at most -9, at `eosPosition` at least -1, so a threshold of -4 falls cleanly
        // between the two.
        const auto reached = mil.op(
            "mul",
            {{"x", mil.op("sub", {{"x", position}, {"y", mil.real(static_cast<double>(eosPosition_))}}, "fp32", {1})},
             {"y", mil.real(eosSlope)}},
            "fp32", {1});
        mil.named(
            "is_eos", "add",
            {{"x", mil.op("tanh", {{"x", eos_.write(mil, hidden, {1, 1, 1})}}, "fp32", {1, 1, 1})}, {"y", reached}},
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
        const auto at = index(mil, position);
        for (int layer = 0; layer < layers; ++layer) {
            const auto& attention = layers_[static_cast<std::size_t>(layer)];
            // The whole window is stored whatever `valid_len` says. Starting at 4 with 10 valid
            // rows, positions 14 to 259 receive padding rows, and generate steps overwrite them
            // one by one from 14 on. Conditioning rows go in without a tanh, unlike the embedded
            // latent.
            attention.store(mil, keyState(layer), attention.keys(mil, conditioning, window), at, window);
            attention.store(mil, valueState(layer), attention.values(mil, conditioning, window), at, window);
        }
        // Only this sum uses `valid_len`: position 4 with 10 valid rows reports 14, the place of
        // the first generate step.
        mil.named("new_position", "add", {{"x", position}, {"y", valid}}, "fp32", {1});
        mil.returns({"new_position"});
    }
    mil.function("generate");
    writeGenerate();
    mil.write(packFolder, "pocket_state");

    // The decoder is a program of its own and keeps no states: the caller passes the previous
    // latent and the frame offset in and gets their successors back as outputs.
    MilWriter mimi;
    const auto latent = mimi.input("latent", "fp32", {1, latentWidth});
    const auto previous = mimi.input("conv0_prev", "fp32", {1, latentWidth, 1});
    const auto offset = mimi.input("attn0_offset", "fp32", {1});
    // Current latent first, previous one second, 32 + 32 = 64 columns. The weights of `mimi_`
    // depend on this order, and `speak` builds its pair the same way.
    const auto pair =
        mimi.op("concat",
                {{"values", "(" + latent + ", " +
                                mimi.op("reshape", {{"x", previous}, {"shape", mimi.integers({1, latentWidth})}},
                                        "fp32", {1, latentWidth}) +
                                ")"},
                 {"axis", mimi.integer(1)}},
                "fp32", {1, 2 * latentWidth});
    // Adding a quarter of the offset makes samples depend on the frame number, so an offset that
    // is not carried forward changes the audio from the second frame on.
    const auto shifted = mimi.op("add",
                                 {{"x", mimi_.write(mimi, pair, {1, hop})},
                                  {"y", mimi.op("mul", {{"x", offset}, {"y", mimi.real(0.25)}}, "fp32", {1})}},
                                 "fp32", {1, hop});
    mimi.named("audio", "reshape",
               {{"x", mimi.op("tanh", {{"x", shifted}}, "fp32", {1, hop})}, {"shape", mimi.integers({1, 1, hop})}},
               "fp32", {1, 1, hop});
    // The next `conv0_prev` is simply this latent, put back into the [1, 32, 1] shape of that
    // input.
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
    // Each layer takes 4 × 2 × 1024 = 8192 values, the 4 key rows before the 4 value rows, so
    // layer 2 starts at 16384. `speak` slices `voice_` by the same layout.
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

// Recomputes the audio in double precision, with growing vectors for the caches. These have no 512
// limit, so results match the model only while the positions stay within its capacity. Every id
// must lie in 0 to 63, since it picks a table row unchecked.
std::vector<double> PocketTtsMilPack::speak(const std::vector<int>& ids, int tail) const {
    using Rows = std::vector<std::vector<double>>;
    std::vector<Rows> keys(layers), values(layers);
    const auto perLayer = std::size_t{voiceRows} * 2 * width;
    for (std::size_t layer = 0; layer < layers; ++layer) {
        const std::span<const double> snapshot(voice_.data() + perLayer * layer, perLayer);
        for (std::size_t r = 0; r < voiceRows; ++r) {
            // The model holds its caches as fp16 states, so the snapshot is passed through
            // `mil::half` before use.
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
    // Appends to all layers at once, so their caches keep one common length and the size of the
    // first can stand for the position.
    const auto store = [&](std::span<const double> row) {
        for (std::size_t layer = 0; layer < layers; ++layer) {
            keys[layer].push_back(layers_[layer].key(row));
            values[layer].push_back(layers_[layer].value(row));
        }
    };
    for (const int id : ids)
        store(std::span(textTable_).subspan(static_cast<std::size_t>(id) * width, width));

    std::vector<double> audio;
    std::vector<double> sequence(bos_.begin(), bos_.end());
    std::vector<double> previous(mimiInit_.begin(), mimiInit_.end());
    std::optional<int> eosStep;
    for (int step = 0;; ++step) {
        // Read before the step's own row is stored: with 4 voice rows and 10 ids, step 0 is at
        // position 14.
        const auto position = static_cast<double>(keys[0].size());
        auto row = embed_.apply(sequence);
        for (auto& v : row)
            v = std::tanh(v);
        store(row);
        auto hidden = row;
        for (std::size_t layer = 0; layer < layers; ++layer)
            hidden = mil::added(hidden, layers_[layer].attend(hidden, keys[layer], values[layer]));
        auto latent = flow_.apply(hidden);
        for (auto& v : latent)
            v = std::tanh(v);
        const double logit =
            eosSlope * (position - static_cast<double>(eosPosition_)) + std::tanh(eos_.apply(hidden)[0]);
        if (!eosStep && logit > -4) eosStep = step;
        // Leaves before the decoder runs, so the frame count is the end step plus `tail`. From
        // position 14 with `eosPosition` 20 the end step is 6; a tail of 3 stops at step 9, after
        // 9 frames or 17280 samples. With a tail of 0 the end step itself gives no audio.
        if (eosStep && step >= *eosStep + tail) break;
        std::vector<double> pair(latent);
        pair.insert(pair.end(), previous.begin(), previous.end());
        // `step` plays the part of `attn0_offset`, which therefore has to start at 0 and grow by
        // one a frame.
        for (const double v : mimi_.apply(pair))
            audio.push_back(std::tanh(v + 0.25 * step));
        // Replaced only after the decoder has read the old value; the same latent is also the next
        // step's input.
        previous = latent;
        sequence = latent;
    }
    return audio;
}

} // namespace testsupport::pocket
