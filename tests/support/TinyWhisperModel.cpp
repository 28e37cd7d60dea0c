/*
 * Builds a small speech model file with seeded random contents, together with the data needed to
 * check a reader of it. The constructor writes the whole file into bytes_ in one pass: header
 * fields, mel filters, words, then the tensors. While a tensor is appended, its encoder also works
 * out the values a reader should decode and the largest quantization error, which are stored by
 * name beside the offset of its data. Since one generator feeds everything, the order of the calls
 * decides the contents for a given seed.
 */
#include "tests/support/TinyWhisperModel.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/whisper/TensorType.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace testsupport {
namespace {

using platform::accelerate::floatToHalf;
using platform::accelerate::halfToFloat;

// Shifts out the low byte first, so the file is little-endian on any host: 0x01020304 becomes 04
// 03 02 01.
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void putFloat(std::vector<std::uint8_t>& out, float value) { put32(out, std::bit_cast<std::uint32_t>(value)); }

// Gives the value a reader will see once the number has been stored as a half float.
float roundedHalf(float value) { return halfToFloat(floatToHalf(value)); }

// Quantizes one block of 32 values: `bits` per value, with a minimum (the "_1" kinds) or
// centred on zero. Writes the values the block stands for to `readBack`; returns the largest
// error.
float quantizeNibbleBlock(const float* x, int bits, bool hasMinimum, std::vector<std::uint8_t>& out, float* readBack) {
    // The highest code: 15 for 4 bits, 31 for 5 bits.
    const int levels = (1 << bits) - 1;
    float low = *std::min_element(x, x + 32), high = *std::max_element(x, x + 32);
    float scale, minimum = 0.0f;
    int offset = 0;
    if (hasMinimum) {
        // Minimum and scale are rounded to half before any code is computed, so the codes fit the
        // numbers the reader will use. The floor of 1e-6 keeps the scale above zero for a constant
        // block and is still nonzero as a half.
        minimum = roundedHalf(low);
        scale = roundedHalf(std::max((high - minimum) / levels, 1e-6f));
    } else {
        // Zero is stored as the middle code, 8 or 16. With 4 bits and a largest magnitude of 0.7
        // the scale is about 0.1, so -0.3 becomes -3 + 8 = 5.
        offset = 1 << (bits - 1);
        scale = roundedHalf(std::max(std::max(std::fabs(low), std::fabs(high)) / (offset - 1), 1e-6f));
    }
    put16(out, floatToHalf(scale));
    if (hasMinimum) put16(out, floatToHalf(minimum));
    std::uint32_t upperBits = 0;
    std::uint8_t nibbles[16] = {};
    float error = 0.0f;
    for (int j = 0; j < 32; ++j) {
        // One formula serves both kinds, because the offset is 0 with a minimum and the minimum is
        // 0 when centred. The clamp catches codes that the rounding of scale or minimum pushes
        // just outside the range.
        const int q = std::clamp(static_cast<int>(std::lround((x[j] - minimum) / scale)) + offset, 0, levels);
        readBack[j] = static_cast<float>(q - offset) * scale + minimum;
        error = std::max(error, std::fabs(readBack[j] - x[j]));
        // Values 0 to 15 take the low halves of the 16 bytes and values 16 to 31 the high halves,
        // so codes 5 at index 0 and 9 at index 16 share the byte 0x95.
        nibbles[j % 16] |= static_cast<std::uint8_t>((q & 0xF) << (j < 16 ? 0 : 4));
        // The fifth bit goes to a separate mask: code 19 at index 3 leaves 3 in its nibble and
        // sets bit 3 here. Codes of 4 bits stay below 16 and do not touch it.
        if (q & 0x10) upperBits |= 1u << j;
    }
    // The mask precedes the nibbles. A block thus takes 18 bytes with 4 bits and 22 with 5, plus 2
    // when it has a minimum.
    if (bits == 5) put32(out, upperBits);
    out.insert(out.end(), nibbles, nibbles + 16);
    return error;
}

float quantizeQ8Block(const float* x, std::vector<std::uint8_t>& out, float* readBack) {
    float amax = 0.0f;
    for (int j = 0; j < 32; ++j)
        amax = std::max(amax, std::fabs(x[j]));
    const float scale = roundedHalf(std::max(amax / 127.0f, 1e-6f));
    put16(out, floatToHalf(scale));
    float error = 0.0f;
    for (int j = 0; j < 32; ++j) {
        // A small scale rounded down can carry the largest value past 127, which would wrap in the
        // signed byte.
        const int q = std::clamp(static_cast<int>(std::lround(x[j] / scale)), -127, 127);
        readBack[j] = static_cast<float>(q) * scale;
        error = std::max(error, std::fabs(readBack[j] - x[j]));
        out.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(q)));
    }
    return error;
}

// Appends the data of a tensor in `type`; rounds `values` to what the file holds for the
// plain types, sets `readBack` to what the file holds for all, and returns the quantization
// error for the block types.
float encodeData(std::int32_t type, std::vector<float>& values, std::vector<std::uint8_t>& out,
                 std::vector<float>& readBack) {
    float error = 0.0f;
    // Sized up front because the block encoders write through a raw pointer.
    readBack.resize(values.size());
    switch (type) {
    case 0:
        for (float v : values)
            putFloat(out, v);
        readBack = values;
        return 0.0f;
    case 1:
        for (auto& v : values) {
            put16(out, floatToHalf(v));
            // Plain types overwrite the value itself, so `values` and `readBack` agree; the block
            // types below leave `values` as drawn.
            v = roundedHalf(v);
        }
        readBack = values;
        return 0.0f;
    case 2:
    case 3:
    case 6:
    case 7:
    case 8:
        // Blocks are read 32 values at a time, so the count must be a multiple of 32. The
        // constructor ensures this by choosing a block type only when the row length is such a
        // multiple.
        for (std::size_t b = 0; b < values.size(); b += 32) {
            const float* block = values.data() + b;
            float* back = readBack.data() + b;
            const float e = type == 8
                                ? quantizeQ8Block(block, out, back)
                                : quantizeNibbleBlock(block, type >= 6 ? 5 : 4, type == 3 || type == 7, out, back);
            error = std::max(error, e);
        }
        return error;
    default: throw std::invalid_argument("TinyWhisperModel: unsupported element type");
    }
}

} // namespace

// The position in the list is the token id. Two entries are single bytes that are not valid UTF-8
// alone but form one character together, so their text must be joined before it is decoded.
std::vector<std::string> TinyWhisperModel::defaultWords() {
    return {"!",    " ",    " the", " a",  " hello", " world", ".",  ",",       " is",  " it",  " Hello",
            " yes", " no",  "(",    " [",  "♪",      " -",     "-",  " привет", " мир", "\xd0", "\xbf",
            " dog", " cat", " and", " to", " of",    " in",    "'s", " we",     " you", " I"};
}

TinyWhisperModel::TinyWhisperModel(TinyWhisperConfig config) : config_(std::move(config)) {
    if (config_.words.empty()) config_.words = defaultWords();
    const auto& h = config_.hparams;
    std::mt19937 random(config_.seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> uniform(0.0f, 0.05f);

    put32(bytes_, 0x67676d6c);
    // The array order is the order of the fields in the file.
    const std::int32_t fields[] = {h.nVocab,     h.nAudioCtx, h.nAudioState, h.nAudioHead, h.nAudioLayer, h.nTextCtx,
                                   h.nTextState, h.nTextHead, h.nTextLayer,  h.nMels,      h.ftype};
    for (auto field : fields)
        put32(bytes_, static_cast<std::uint32_t>(field));
    put32(bytes_, static_cast<std::uint32_t>(h.nMels));
    put32(bytes_, 201);
    // Must match the two dimensions just written, one row of 201 weights per mel band.
    melFilters_.resize(static_cast<std::size_t>(h.nMels) * 201);
    for (auto& weight : melFilters_) {
        weight = uniform(random);
        putFloat(bytes_, weight);
    }
    // Writes the number of words, not nVocab, so ids beyond the list have an embedding but no text
    // in the file.
    put32(bytes_, static_cast<std::uint32_t>(config_.words.size()));
    for (const auto& word : config_.words) {
        put32(bytes_, static_cast<std::uint32_t>(word.size()));
        bytes_.insert(bytes_.end(), word.begin(), word.end());
    }

    enum class Kind { matrix, embedding, position, bias, norm };
    // Draws a tensor's values, applies the configured changes, then appends header and data. The
    // draws come first and depend only on the requested shape, so overriding or omitting one
    // tensor leaves the others' values unchanged.
    auto add = [&](const std::string& name, std::vector<std::int64_t> shape, Kind kind, bool columnBias = false) {
        std::size_t count = 1;
        for (auto extent : shape)
            count *= static_cast<std::size_t>(extent);
        Tensor tensor;
        tensor.values.resize(count);
        for (auto& value : tensor.values) {
            const float n = normal(random);
            switch (kind) {
            case Kind::matrix: value = n * config_.weightScale; break;
            case Kind::embedding: value = n * config_.embeddingScale; break;
            case Kind::position: value = n * 0.5f; break;
            case Kind::bias: value = n * 0.1f; break;
            case Kind::norm: value = 1.0f + n * 0.1f; break;
            }
        }
        if (kind == Kind::embedding) {
            // Scales just the rows of tokens that have a word; the minimum guards against a word
            // list longer than the table. With 32 words and a width of 64 these are the first 2048
            // values.
            const auto rows = std::min(tensor.values.size(), config_.words.size() * static_cast<std::size_t>(shape[0]));
            for (std::size_t i = 0; i < rows; ++i)
                tensor.values[i] *= config_.wordEmbeddingScale;
            const auto width = static_cast<std::size_t>(shape[0]);
            // Runs after the word scaling, so a copied row includes it. Both ids must be rows of
            // the table.
            for (const auto& [token, copy] : config_.embeddingCopies) {
                for (std::size_t i = 0; i < width; ++i) {
                    tensor.values[static_cast<std::size_t>(token) * width + i] =
                        tensor.values[static_cast<std::size_t>(copy.first) * width + i] * copy.second;
                }
            }
        }
        // Adds a leading extent of 1; the count and the data stay the same.
        if (columnBias && config_.convBiasColumns) shape = {1, shape[0]};
        if (auto found = config_.shapeOverrides.find(name); found != config_.shapeOverrides.end()) {
            shape = found->second;
            count = 1;
            for (auto extent : shape)
                count *= static_cast<std::size_t>(extent);
            // A smaller shape cuts the values off and a larger one pads with zeros, so header and
            // data still agree.
            tensor.values.resize(count);
        }
        std::int32_t type = 0;
        if (kind == Kind::matrix || kind == Kind::embedding) {
            type = config_.matrixType;
            // Rows that do not divide into blocks of 32 fall back to float16, as the convolution
            // weights do with their first extent of 3.
            if (type >= 2 && shape[0] % 32 != 0) type = 1;
        }
        tensor.shape = shape;
        tensor.type = type;
        // Leaves after the draws but before any bytes, so an omitted tensor has no entry in the
        // lookup maps either.
        if (config_.omit.count(name)) return;
        put32(bytes_, static_cast<std::uint32_t>(shape.size()));
        put32(bytes_, static_cast<std::uint32_t>(name.size()));
        put32(bytes_, static_cast<std::uint32_t>(type));
        for (auto extent : shape)
            put32(bytes_, static_cast<std::uint32_t>(extent));
        bytes_.insert(bytes_.end(), name.begin(), name.end());
        // Taken after the name, so it points at the first data byte.
        offsets_[name] = bytes_.size();
        // Must run before the move below, since it rounds the values and fills in the read-back
        // copy.
        tensor.tolerance = encodeData(type, tensor.values, bytes_, tensor.readBack);
        order_.push_back(name);
        tensors_[name] = std::move(tensor);
    };
    // The first extent is the row length, so a weight has `in` values per row and `out` rows.
    auto linear = [&](const std::string& name, std::int64_t in, std::int64_t out, bool bias = true) {
        add(name + ".weight", {in, out}, Kind::matrix);
        if (bias) add(name + ".bias", {out}, Kind::bias);
    };
    auto norm = [&](const std::string& name, std::int64_t width) {
        add(name + ".weight", {width}, Kind::norm);
        add(name + ".bias", {width}, Kind::bias);
    };
    auto attention = [&](const std::string& name, std::int64_t width) {
        linear(name + ".query", width, width);
        // The key projection is the one without a bias.
        linear(name + ".key", width, width, false);
        linear(name + ".value", width, width);
        linear(name + ".out", width, width);
    };
    // The cross attention tensors sit between self attention and the feed-forward part, which
    // widens to four times the width and back.
    auto block = [&](const std::string& prefix, std::int64_t width, bool cross) {
        norm(prefix + ".attn_ln", width);
        attention(prefix + ".attn", width);
        if (cross) {
            norm(prefix + ".cross_attn_ln", width);
            attention(prefix + ".cross_attn", width);
        }
        norm(prefix + ".mlp_ln", width);
        linear(prefix + ".mlp.0", width, 4 * width);
        linear(prefix + ".mlp.2", 4 * width, width);
    };

    const std::int64_t audio = h.nAudioState, text = h.nTextState;
    add("encoder.positional_embedding", {audio, h.nAudioCtx}, Kind::position);
    add("encoder.conv1.weight", {3, h.nMels, audio}, Kind::matrix);
    add("encoder.conv1.bias", {audio}, Kind::bias, true);
    add("encoder.conv2.weight", {3, audio, audio}, Kind::matrix);
    add("encoder.conv2.bias", {audio}, Kind::bias, true);
    for (int i = 0; i < h.nAudioLayer; ++i)
        block("encoder.blocks." + std::to_string(i), audio, false);
    norm("encoder.ln_post", audio);
    add("decoder.positional_embedding", {text, h.nTextCtx}, Kind::position);
    add("decoder.token_embedding.weight", {text, h.nVocab}, Kind::embedding);
    for (int i = 0; i < h.nTextLayer; ++i)
        block("decoder.blocks." + std::to_string(i), text, true);
    norm("decoder.ln", text);
}

void TinyWhisperModel::write(const std::filesystem::path& path) const { writeBytes(path, bytes_); }

// The check after the write also catches a failed open, because a stream that did not open stays
// in the failed state.
void TinyWhisperModel::writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

} // namespace testsupport
