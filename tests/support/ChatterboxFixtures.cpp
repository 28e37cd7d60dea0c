/*
 * Builds the tables, voices and tokenizers that the tests load, in memory or as files at the
 * repository's paths. The table contents come from one formula, tableValue, so a test can work out
 * an expected row without reading the file. The large table sets are built on first use and then
 * shared by reference, while voices and tokenizers are made anew on each call.
 */
#include "tests/support/ChatterboxFixtures.hpp"

#include "tests/support/FakeModels.hpp"
#include "tests/support/SafetensorsBytes.hpp"

#include "platform/accelerate/Float16.hpp"

#include <array>
#include <fstream>
#include <stdexcept>

namespace testsupport::chatterbox {
namespace {

// Row-major, so element (r, c) lies at r * cols + c, as the tensors' shapes expect.
std::vector<float> tableValues(std::int64_t rows, std::int64_t cols) {
    std::vector<float> values(static_cast<std::size_t>(rows * cols));
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < cols; ++c)
            values[static_cast<std::size_t>(r * cols + c)] = tableValue(r, c);
    }
    return values;
}

// The F16 bytes of a table of tableValue, written straight from its 64 distinct values (the large
// tables would otherwise pass through a float copy of tens of millions of values).
std::vector<std::uint8_t> tableHalves(std::int64_t rows, std::int64_t cols) {
    // The formula depends only on (row * 31 + col) % 64, so row 0 already yields each possible
    // value. They are multiples of 1/64 between -0.5 and 0.484375, which half floats hold exactly.
    std::array<std::uint16_t, 64> halves{};
    for (std::size_t k = 0; k < halves.size(); ++k)
        halves[k] = platform::accelerate::floatToHalf(tableValue(0, static_cast<std::int64_t>(k)));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(rows * cols) * 2);
    auto* out = bytes.data();
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < cols; ++c) {
            // Row 2, column 5 picks entry 67 % 64 = 3, which is -0.453125. The low byte goes
            // first, because safetensors data is little-endian.
            const auto bits = halves[static_cast<std::size_t>((r * 31 + c) % 64)];
            *out++ = static_cast<std::uint8_t>(bits);
            *out++ = static_cast<std::uint8_t>(bits >> 8);
        }
    }
    return bytes;
}

void writeBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that could not be opened ends here too, since writing to such a stream leaves it in a
    // failed state.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

} // namespace

// Rows r and r + 64 are identical, so a test that must tell two rows apart has to pick numbers
// that differ mod 64.
float tableValue(std::int64_t row, std::int64_t col) {
    return static_cast<float>((row * 31 + col) % 64) / 64.0f - 0.5f;
}

std::vector<std::uint8_t> voiceBytes(const VoiceShape& shape) {
    // Only a negative count means the default, so 3 prompt tokens give 6 rows, while an explicit 0
    // stays 0.
    const auto featRows = shape.promptFeatRows < 0 ? 2 * shape.promptTokens : shape.promptFeatRows;
    std::vector<std::int32_t> tokens;
    for (std::int64_t i = 0; i < shape.promptTokens; ++i)
        tokens.push_back(static_cast<std::int32_t>(100 + i));
    return SafetensorsBytes()
        .halves("t3_cond_emb", {1, shape.condRows, shape.width}, tableValues(shape.condRows, shape.width))
        .floats("prompt_feat", {1, featRows, 80}, tableValues(featRows, 80))
        .int32s("prompt_token", {1, shape.promptTokens}, tokens)
        .floats("embedding", {1, shape.embedding}, std::vector<float>(static_cast<std::size_t>(shape.embedding), 0.25f))
        .bytes();
}

const std::vector<std::uint8_t>& multilingualTables() {
    // A function-local static is initialised once even with several threads, and the returned
    // reference stays valid until the program's static objects are destroyed.
    static const auto bytes = [] {
        SafetensorsBytes file;
        for (const auto& [name, rows] : {std::pair{"text_emb", 2454}, std::pair{"speech_emb", 8194},
                                         std::pair{"text_pos_emb", 256}, std::pair{"speech_pos_emb", 1024}}) {
            file.tensor(name, "F16", {rows, 1024}, tableHalves(rows, 1024));
        }
        return file.bytes();
    }();
    return bytes;
}

const std::vector<std::uint8_t>& nanoTables() {
    static const auto bytes = [] {
        SafetensorsBytes file;
        file.tensor("text_emb", "F16", {50276, 768}, tableHalves(50276, 768));
        file.tensor("speech_emb", "F16", {6563, 768}, tableHalves(6563, 768));
        return file.bytes();
    }();
    return bytes;
}

void writeNanoTokenizer(const std::filesystem::path& folder) {
    const auto write = [&](const char* name, const std::string& text) {
        writeBytes(folder / "tokenizer" / name, std::vector<std::uint8_t>(text.begin(), text.end()));
    };
    write("vocab.json", R"({"Hi": 1, "\u0120hi": 2, ".": 3})");
    write("merges.txt", "#version: 0.2\nH i\n\u0120 h\n\u0120h i\n");
    write("added_tokens.json", "{}");
}

// The voice's width should match the 768 columns of the Nano tables, which is why the default
// argument overrides VoiceShape's 1024.
void writeNanoAux(const std::filesystem::path& folder, VoiceShape voice) {
    writeBytes(folder / "tables" / "tables.safetensors", nanoTables());
    writeBytes(folder / "tables" / "voice-default.safetensors", voiceBytes(voice));
    writeNanoTokenizer(folder);
}

// The merges apply in list order: "there" goes from t h e r e over th, the and re to 23. The last
// merge is written as a pair and the others as strings, so a reader has to accept both forms.
std::string tokenizerJson() {
    return R"({
  "version": "1.0",
  "added_tokens": [
    {"id": 1, "content": "[UNK]", "special": true},
    {"id": 2, "content": "[en]", "special": true},
    {"id": 3, "content": "[de]", "special": true},
    {"id": 4, "content": "[SPACE]", "special": true}
  ],
  "model": {
    "type": "BPE",
    "vocab": {"[UNK]": 1, "[en]": 2, "[de]": 3, "[SPACE]": 4, "h": 10, "i": 11, "t": 12, "e": 13, "r": 14,
              "hi": 20, "th": 21, "the": 22, "there": 23, "re": 24, ".": 30},
    "merges": ["h i", "t h", "th e", "r e", ["the", "re"]]
  }
})";
}

void writeRepository(const std::filesystem::path& folder) {
    for (const char* name :
         {"T3-Prefill-T256-M1024-fp16", "T3-Decode-M1024-fp16-stateful", "Flow-N500-fp16", "HiFT-T1000-fp16"}) {
        // These bundles only occupy the real names; their x and y are not the Chatterbox features,
        // so they cannot stand in for a synthesis run.
        FakeModel("identity").input("x", "float32", {1}).output("y", "float32", {1}).writeCompiled(folder, name);
    }
    writeBytes(folder / "tables" / "tables.safetensors", multilingualTables());
    writeBytes(folder / "tables" / "voice-default.safetensors", voiceBytes());
    const auto json = tokenizerJson();
    writeBytes(folder / "tokenizer" / "grapheme_mtl_merged_expanded_v1.json",
               std::vector<std::uint8_t>(json.begin(), json.end()));
}

} // namespace testsupport::chatterbox
