#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Small files in the real formats of the multilingual Chatterbox repository: embedding tables
// and voices as .safetensors, the grapheme tokenizer JSON, and a repository folder with stand-in
// model bundles.
namespace testsupport::chatterbox {

// The default voice's shape; promptFeatRows < 0 means twice the prompt tokens.
struct VoiceShape {
    std::int64_t condRows = 34;
    std::int64_t width = 1024;
    std::int64_t promptTokens = 3;
    std::int64_t promptFeatRows = -1;
    std::int64_t embedding = 192;
};
std::vector<std::uint8_t> voiceBytes(const VoiceShape& shape = {});

// The smallest sound multilingual table set (text 2454, speech 8194, text positions 256, speech
// positions 1024 rows of 1024 half floats, about 24 MB): element (r, c) is ((r * 31 + c) % 64) / 64
// - 0.5. Built once per process.
const std::vector<std::uint8_t>& multilingualTables();
float tableValue(std::int64_t row, std::int64_t col);

// A tokenizer with the added tokens "[UNK]" 1, "[en]" 2, "[de]" 3, "[SPACE]" 4, the letters
// of "hi there" and merges that make "hi" 20 and "there" 23 ("[en]hi[SPACE]there" is 2 20 4 23).
std::string tokenizerJson();

// The smallest sound Nano table set (text 50276 and speech 6563 rows of 768 half floats, about
// 85 MB, values as tableValue), built once per process.
const std::vector<std::uint8_t>& nanoTables();

// Nano tokenizer files with "Hi" 1, "Ġhi" 2 and "." 3, so that "Hi" + k x " hi" + "." is k + 2 ids.
void writeNanoTokenizer(const std::filesystem::path& folder);
// The Nano repository's auxiliary files (tables, a voice of `voice` with rows of 768, tokenizer).
void writeNanoAux(const std::filesystem::path& folder, VoiceShape voice = {.condRows = 34, .width = 768});

// The repository folder: the four model bundles (identity stand-ins), the tables, the
// default voice and the tokenizer, at the repository's own paths.
void writeRepository(const std::filesystem::path& folder);

} // namespace testsupport::chatterbox
