/*
 * Builds a seeded random translation model in memory and serialises it to the bytes and JSON files
 * a loader reads. The constructor sends tensors through the add helpers, which append a record to
 * write and usually also keep the values a reader should get back. Random numbers come from the
 * shared random_, so the order of the add calls decides the contents for a given seed. bytes()
 * serialises the public records and aliases as they are when it is called, while the lookups
 * answer from the private maps filled during construction, so editing a record changes the file
 * but not the reference values.
 */
#include "tests/support/TinyTranslationModel.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/core/Files.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <span>
#include <stdexcept>

namespace testsupport {
namespace {

// Element type codes as written into a record; config_.weightType is compared with the same codes.
constexpr std::uint8_t float32Code = 0, int8Code = 1, int16Code = 2, float16Code = 4;

// Appends the object's bytes in host order, so on a little-endian machine the 16-bit value 0x0102
// becomes 02 01. The width written is that of T, which is why callers cast to the exact field type
// first.
template <class T> void put(std::vector<std::uint8_t>& out, T value) {
    const auto bytes = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(value);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The stored length counts the closing zero byte: "abc" is written as 4, then a, b, c and 0. The
// text must stay below 65535 bytes for the length to fit its 16 bits.
void putText(std::vector<std::uint8_t>& out, const std::string& text) {
    put(out, static_cast<std::uint16_t>(text.size() + 1));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

} // namespace

std::vector<std::string> TinyTranslationModel::defaultTokens() {
    return {"<s>",     "<pad>",   "</s>",   "<unk>",  "\u2581a",     "\u2581b",
            "\u2581c", "\u2581d", "__en__", "__de__", "madeupword0", "madeupword1"};
}

// The seed is read from config_, not from the moved-from parameter; this works because config_ is
// declared before random_ and so is initialised first.
TinyTranslationModel::TinyTranslationModel(TinyTranslationConfig config)
    : config_(std::move(config)), random_(config_.seed) {
    // Must come before the token count is taken, since that count becomes the number of embedding
    // rows.
    if (config_.tokens.empty()) config_.tokens = defaultTokens();
    const auto v = config_.tokens.size();
    const auto d = config_.width;
    const auto dim = [](std::size_t n) { return static_cast<std::uint32_t>(n); };

    // An empty shape makes a record of rank 0 that still carries one value.
    const auto scalar = [&](const std::string& name, std::uint8_t type, double value) { add(name, {}, type, {value}); };
    for (const std::string scope : {"encoder", "decoder"}) {
        scalar(scope + "/num_heads", int16Code, static_cast<double>(config_.heads));
        scalar(scope + "/pre_norm", int8Code, 1);
        scalar(scope + "/activation", int8Code, 0);
        scalar(scope + "/scale_embeddings", float32Code, std::sqrt(static_cast<float>(d)));
    }
    scalar("encoder/embeddings_merge", int8Code, 0);
    scalar("encoder/multi_query_attention", int8Code, 0);
    if (config_.form == ConverterForm::decoderMultiQueryFlag) scalar("decoder/multi_query_attention", int8Code, 1);
    scalar("decoder/alignment_layer", int16Code, -1);
    scalar("decoder/alignment_heads", int16Code, 1);
    for (const char* flag : {"decoder/alibi", "decoder/alibi_use_positive_positions", "decoder/scale_alibi",
                             "decoder/start_from_zero_embedding"})
        scalar(flag, int8Code, 0);

    // Added first, because the favour step below reads a row of it back. Its draws also come ahead
    // of those of the layers.
    addWeight("decoder/embeddings/weight", v, d, config_.embeddingScale, config_.rowFactors);
    // Sinusoids of the positions from 2 on, sines then cosines, as the converter stores them.
    std::vector<double> positions(config_.positions * d);
    // Sines fill the first half of a row and cosines the second. The angle divides by half - 1, so
    // the width must be at least 4. With width 8, half is 4 and j runs from 0 to 3, taking the
    // frequency from 1 down to 1/10000; row 0 stands for position 2, so its first sine is sin(2).
    const std::size_t half = d / 2;
    for (std::size_t k = 0; k < config_.positions; ++k)
        for (std::size_t j = 0; j < half; ++j) {
            const double angle = static_cast<double>(k + 2) *
                                 std::exp(-static_cast<double>(j) * std::log(10000.0) / static_cast<double>(half - 1));
            positions[k * d + j] = std::sin(angle);
            positions[k * d + half + j] = std::cos(angle);
        }
    addFloats("decoder/position_encodings/encodings", {dim(config_.positions), dim(d)}, std::move(positions));
    // These names get no record of their own. The map serves the lookups, and the loop below
    // copies it into the public list that goes into the file, in name order because the map is
    // sorted.
    aliasTargets_["decoder/projection/weight"] = "decoder/embeddings/weight";
    aliasTargets_["encoder/embeddings_0/weight"] = "decoder/embeddings/weight";
    aliasTargets_["encoder/position_encodings/encodings"] = "decoder/position_encodings/encodings";
    for (const auto& [name, target] : aliasTargets_)
        aliases.push_back({name, target});

    // One layer: self attention, cross attention in the decoder, then the feed-forward block.
    const auto attentionFlag = [&](const std::string& scope) {
        if (config_.form == ConverterForm::perLayerMultiQuery) scalar(scope + "/multi_query", int8Code, 0);
    };
    // Weights are given as outputs by inputs. Self attention keeps queries, keys and values in one
    // matrix of 3 * d rows, followed by the output projection. Cross attention needs a separate
    // query matrix, because its keys and values, 2 * d rows together, are computed from the
    // encoder's output.
    const auto layer = [&](const std::string& scope, bool cross) {
        attentionFlag(scope + "/self_attention");
        addNorm(scope + "/self_attention/layer_norm");
        addLinear(scope + "/self_attention/linear_0", 3 * d, d);
        addLinear(scope + "/self_attention/linear_1", d, d);
        if (cross) {
            attentionFlag(scope + "/attention");
            addNorm(scope + "/attention/layer_norm");
            addLinear(scope + "/attention/linear_0", d, d);
            addLinear(scope + "/attention/linear_1", 2 * d, d);
            addLinear(scope + "/attention/linear_2", d, d);
        }
        addNorm(scope + "/ffn/layer_norm");
        addLinear(scope + "/ffn/linear_0", config_.ffn, d);
        addLinear(scope + "/ffn/linear_1", d, config_.ffn);
    };
    for (std::size_t i = 0; i < config_.encoderLayers; ++i)
        layer("encoder/layer_" + std::to_string(i), false);
    addNorm("encoder/layer_norm");
    for (std::size_t i = 0; i < config_.decoderLayers; ++i)
        layer("decoder/layer_" + std::to_string(i), true);
    std::vector<double> shift;
    // Takes the favoured token's embedding row as the file holds it, after any quantization, and
    // rescales it to length `favour`: a row of length 2 with favour 4 is doubled. The row has to
    // be among the kept values, so with keepValues off the lookup throws std::out_of_range.
    // favouredToken must be a valid row index.
    if (config_.favour > 0) {
        const auto& table = values_.at("decoder/embeddings/weight");
        const auto row = table.begin() + static_cast<std::ptrdiff_t>(config_.favouredToken * d);
        shift.assign(row, row + static_cast<std::ptrdiff_t>(d));
        double length = 0;
        for (double x : shift)
            length += x * x;
        for (double& x : shift)
            x *= config_.favour / std::sqrt(length);
    }
    addNorm("decoder/layer_norm", std::move(shift));
    // Sorting comes after the last add, so the order in the file is independent of the order in
    // which the random values were drawn.
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.name < b.name; });
}

// Encodes the values in `type` and files them under `name` both as a record and as reference
// values. An unsupported type throws while the payload is being built, before either store is
// touched.
void TinyTranslationModel::add(const std::string& name, std::vector<std::uint32_t> shape, std::uint8_t type,
                               std::vector<double> values) {
    Record record{name, std::move(shape), type, {}, {}};
    for (double value : values) {
        switch (type) {
        case float32Code: put(record.payload, static_cast<float>(value)); break;
        case float16Code: put(record.payload, platform::accelerate::doubleToHalf(value)); break;
        case int8Code: put(record.payload, static_cast<std::int8_t>(value)); break;
        case int16Code: put(record.payload, static_cast<std::int16_t>(value)); break;
        default: throw std::invalid_argument("the writer has no type " + std::to_string(type));
        }
    }
    // The reference must equal what a reader decodes from the half floats, so it takes the same
    // round trip as the payload. Values from addFloats already had their float32 rounding.
    if (type == float16Code)
        for (auto& value : values)
            value = platform::accelerate::halfToFloat(platform::accelerate::doubleToHalf(value));
    values_[name] = std::move(values);
    records.push_back(std::move(record));
}

// Used for biases, norms and positions. An int8 model keeps these as float32, since only a float16
// weight type changes their format.
void TinyTranslationModel::addFloats(const std::string& name, std::vector<std::uint32_t> shape,
                                     std::vector<double> values) {
    // Rounded to float32 first, as a float32 checkpoint holds them.
    for (auto& value : values)
        value = static_cast<float>(value);
    add(name, std::move(shape), config_.weightType == float16Code ? float16Code : float32Code, std::move(values));
}

// Takes one of three paths: int8 values drawn directly and not kept, float weights passed on to
// add, or float weights quantized here row by row. Both int8 paths also write a "_scale" tensor
// with one entry per row.
void TinyTranslationModel::addWeight(const std::string& name, std::size_t rows, std::size_t columns, double deviation,
                                     const std::map<std::size_t, float>& rowFactors) {
    const std::vector<std::uint32_t> shape{static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(columns)};
    if (!config_.keepValues) {
        if (config_.weightType != int8Code) throw std::invalid_argument("only int8 weights can be drawn unkept");
        // Uniform values in [-127, 127] (standard deviation about 73), scaled to `deviation`.
        Record record{name, shape, int8Code, std::vector<std::uint8_t>(rows * columns), {}};
        // Takes a single number from random_ per tensor and runs a cheap xorshift generator from
        // it. Setting the low bit keeps the state from being zero, a state xorshift could not
        // leave.
        std::uint64_t state = random_() | 1u;
        for (auto& byte : record.payload) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            // The remainder 0 to 254 maps to -127 to 127, so -128 does not occur, as in the
            // quantized path.
            byte = static_cast<std::uint8_t>(static_cast<std::int8_t>(static_cast<int>(state % 255) - 127));
        }
        records.push_back(std::move(record));
        // Readers divide by the scale, so for a deviation of 0.5 it is 146 and a typical stored 73
        // reads back as 0.5. Row factors have no effect on this path, and the scales are the only
        // part that values() can return.
        add(name + "_scale", {shape[0]}, float32Code, std::vector<double>(rows, 73.0 / deviation));
        return;
    }
    std::normal_distribution<float> normal(0.0f, static_cast<float>(deviation));
    std::vector<float> w(rows * columns);
    for (std::size_t r = 0; r < rows; ++r) {
        // The factor is applied after the draw, so changing it leaves the other rows and all later
        // tensors as they were.
        const auto factor = rowFactors.contains(r) ? rowFactors.at(r) : 1.0f;
        for (std::size_t c = 0; c < columns; ++c)
            w[r * columns + c] = normal(random_) * factor;
    }
    // Float weights need no row scales; add does the float16 rounding of the reference.
    if (config_.weightType != int8Code) {
        add(name, shape, config_.weightType, std::vector<double>(w.begin(), w.end()));
        return;
    }
    // Per row: scale = 127 / max|w| (127 when the row is zero), q = w * scale rounded to even.
    Quantized q;
    std::vector<double> stored(w.size());
    for (std::size_t r = 0; r < rows; ++r) {
        float amax = 0.0f;
        for (std::size_t c = 0; c < columns; ++c)
            amax = std::max(amax, std::fabs(w[r * columns + c]));
        // With a largest magnitude of 0.5 the scale is 254, so a weight of 0.25 becomes 63.5, is
        // rounded to the even 64 and reads back as 64 / 254, about 0.252. A zero row would divide
        // by zero, so it uses 127 as divisor and gets the scale 1.
        const float scale = 127.0f / (amax == 0.0f ? 127.0f : amax);
        q.scales.push_back(scale);
        for (std::size_t c = 0; c < columns; ++c) {
            const auto value = static_cast<std::int8_t>(std::nearbyint(w[r * columns + c] * scale));
            q.values.push_back(value);
            stored[r * columns + c] = static_cast<double>(value) / scale;
        }
    }
    Record record{name, shape, int8Code, {}, {}};
    for (auto value : q.values)
        put(record.payload, value);
    records.push_back(std::move(record));
    // The reference is the dequantized value rather than the drawn one, so a comparison with the
    // runtime does not have to allow for the quantization error.
    values_[name] = std::move(stored);
    add(name + "_scale", {static_cast<std::uint32_t>(rows)}, float32Code,
        std::vector<double>(q.scales.begin(), q.scales.end()));
    quantized_[name] = std::move(q);
}

// Dividing by the square root of the input count keeps the spread of the outputs about the same at
// any width: with weightScale 1 and 16 inputs the weights have a deviation of 0.25.
void TinyTranslationModel::addLinear(const std::string& scope, std::size_t rows, std::size_t columns) {
    addWeight(scope + "/weight", rows, columns, config_.weightScale / std::sqrt(static_cast<double>(columns)));
    std::normal_distribution<double> normal(0.0, 0.1);
    std::vector<double> bias(rows);
    for (auto& b : bias)
        b = normal(random_);
    addFloats(scope + "/bias", {static_cast<std::uint32_t>(rows)}, std::move(bias));
}

// Draws gains around 1 and offsets around 0, so the norm stays close to a plain one. A non-empty
// shift is added to the offsets and must have one entry per column of the width.
void TinyTranslationModel::addNorm(const std::string& scope, std::vector<double> shift) {
    std::normal_distribution<double> normal(0.0, 0.1);
    std::vector<double> gamma(config_.width), beta(config_.width);
    for (auto& g : gamma)
        g = 1.0 + normal(random_);
    for (std::size_t i = 0; i < beta.size(); ++i)
        beta[i] = normal(random_) + (shift.empty() ? 0.0 : shift[i]);
    const std::vector<std::uint32_t> shape{static_cast<std::uint32_t>(config_.width)};
    addFloats(scope + "/gamma", shape, std::move(gamma));
    addFloats(scope + "/beta", shape, std::move(beta));
}

// The position in the token list is both the id and the embedding row. With duplicate tokens the
// first one wins.
std::size_t TinyTranslationModel::tokenId(const std::string& token) const {
    const auto found = std::find(config_.tokens.begin(), config_.tokens.end(), token);
    if (found == config_.tokens.end()) throw std::invalid_argument("no token " + token);
    return static_cast<std::size_t>(found - config_.tokens.begin());
}

// Aliases are resolved through the map set at construction, so later edits to the public alias
// list do not change the result.
const std::vector<double>& TinyTranslationModel::values(const std::string& name) const {
    const auto alias = aliasTargets_.find(name);
    return values_.at(alias == aliasTargets_.end() ? name : alias->second);
}

// Gives null for float weights, for int8 weights that were not kept and for unknown names.
const TinyTranslationModel::Quantized* TinyTranslationModel::quantized(const std::string& name) const {
    const auto alias = aliasTargets_.find(name);
    const auto found = quantized_.find(alias == aliasTargets_.end() ? name : alias->second);
    return found == quantized_.end() ? nullptr : &found->second;
}

double TinyTranslationModel::scalar(const std::string& name) const { return values(name).at(0); }

// Looks up the literal name, so an alias gives null. The pointer refers into `records` and becomes
// invalid when that vector reallocates.
TinyTranslationModel::Record* TinyTranslationModel::record(const std::string& name) {
    const auto found = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.name == name; });
    return found == records.end() ? nullptr : &*found;
}

// Counts and sizes are taken from the current vectors, so added or removed records stay consistent
// with the header. The rank is written as one byte and the dimensions as 32 bits.
std::vector<std::uint8_t> TinyTranslationModel::bytes() const {
    std::vector<std::uint8_t> out;
    put(out, version);
    putText(out, specName);
    put(out, revision);
    put(out, static_cast<std::uint32_t>(records.size()));
    for (const auto& r : records) {
        putText(out, r.name);
        out.push_back(static_cast<std::uint8_t>(r.shape.size()));
        for (auto dimension : r.shape)
            put(out, dimension);
        out.push_back(r.type);
        // An explicit byteCount changes just the declared size, which lets a test write a size
        // that disagrees with the payload following it.
        put(out, r.byteCount.value_or(static_cast<std::uint32_t>(r.payload.size())));
        out.insert(out.end(), r.payload.begin(), r.payload.end());
    }
    put(out, static_cast<std::uint32_t>(aliases.size()));
    for (const auto& a : aliases) {
        putText(out, a.name);
        putText(out, a.target);
    }
    return out;
}

// Fixed text that does not depend on the configuration; a custom token list should therefore still
// contain these special tokens.
std::string TinyTranslationModel::configJson() const {
    return "{\n  \"add_source_bos\": false,\n  \"add_source_eos\": false,\n  \"bos_token\": \"<s>\",\n"
           "  \"decoder_start_token\": \"</s>\",\n  \"eos_token\": \"</s>\",\n  \"layer_norm_epsilon\": null,\n"
           "  \"multi_query_attention\": false,\n  \"unk_token\": \"<unk>\"\n}\n";
}

// Decodes the UTF-8 of each token by hand and escapes it. Tokens must hold complete UTF-8
// sequences, as the continuation bytes are read without a length check.
std::string TinyTranslationModel::vocabularyJson() const {
    std::string out = "[";
    const auto escape = [&out](unsigned unit) {
        char text[16];
        std::snprintf(text, sizeof text, "\\u%04x", unit & 0xFFFFu);
        out += text;
    };
    for (std::size_t i = 0; i < config_.tokens.size(); ++i) {
        out += i ? ",\n  \"" : "\n  \"";
        // Control characters and code points above U+007F as \u escapes (surrogate pairs above
        // U+FFFF), as Python writes them.
        const auto& token = config_.tokens[i];
        for (std::size_t p = 0; p < token.size();) {
            const auto byte = static_cast<unsigned char>(token[p]);
            if (byte < 0x80) {
                // Adds the backslash only; the quote or backslash itself is written by the branch
                // below.
                if (byte == '"' || byte == '\\') out += '\\';
                if (byte < 0x20)
                    escape(byte);
                else
                    out += static_cast<char>(byte);
                ++p;
                continue;
            }
            // The lead byte gives the sequence length, and the mask keeps its payload bits. For E2
            // 96 81 the length is 3 and the mask 0x0F, leaving 2; shifting in 0x16 and 0x01 gives
            // 0x2581.
            const int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
            char32_t code = byte & (0x7F >> length);
            for (int k = 1; k < length; ++k)
                code = (code << 6) | (static_cast<unsigned char>(token[p + k]) & 0x3F);
            p += static_cast<std::size_t>(length);
            if (code > 0xFFFF) {
                // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give D83D and its lower ten
                // bits 0x200 give DE00.
                escape(0xD800 + ((code - 0x10000) >> 10));
                escape(0xDC00 + ((code - 0x10000) & 0x3FF));
            } else {
                escape(code);
            }
        }
        out += '"';
    }
    return out + "\n]";
}

// The folder has to exist before the files are written. Edited records reach model.bin through
// bytes(), whereas the vocabulary comes from the configuration.
void TinyTranslationModel::writeFolder(const std::filesystem::path& folder) const {
    platform::files::createDirectories(folder);
    writeBytes(folder / "model.bin", bytes());
    platform::files::writeAtomically(folder / "config.json", configJson());
    platform::files::writeAtomically(folder / "shared_vocabulary.json", vocabularyJson());
}

// Takes arbitrary bytes, so a test can also write a shortened or altered copy of what bytes()
// returned.
void TinyTranslationModel::writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    platform::files::writeAtomically(path, std::as_bytes(std::span(bytes)));
}

} // namespace testsupport
