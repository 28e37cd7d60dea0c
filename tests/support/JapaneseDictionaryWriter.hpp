#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Writer of small compiled morphological dictionaries (format 102) for the Japanese front end's
// tests and benchmarks: the lexicon files with their double array, token records and feature
// area, a category file and a connection matrix, built from plain lists. Malformed variants are
// made by patching the returned bytes (`patchU32`).
namespace testsupport::tts {

// One token of a lexicon; an unknown-word template uses its category's name as the surface.
struct JapaneseToken {
    std::string surface;
    std::uint16_t left = 0;    // left-context id
    std::uint16_t right = 0;   // right-context id
    std::int16_t cost = 0;     // word cost
    std::string feature = "*"; // comma-separated feature text
};

// A character category and the code points whose own category it is.
struct JapaneseCategory {
    std::string name;
    bool invoke = false;                                 // propose unknown words beside dictionary words
    bool group = false;                                  // propose the whole same-category run
    std::uint32_t length = 0;                            // unknown-word lengths 1 ... length to propose
    std::vector<std::pair<char32_t, char32_t>> ranges{}; // inclusive code point ranges
};

// DEFAULT, SPACE, KANJI, SYMBOL, NUMERIC, ALPHA, HIRAGANA, KATAKANA (indices 0-7) with the
// usual flags and ranges; every code point no range names is DEFAULT.
std::vector<JapaneseCategory> usualJapaneseCategories();

struct JapaneseDictionarySpec {
    std::vector<JapaneseToken> words;     // "sys.dic"
    std::vector<JapaneseToken> templates; // "unk.dic"
    std::vector<JapaneseCategory> categories = usualJapaneseCategories();
    std::uint16_t contexts = 2;                                              // L = R of the matrix and both headers
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::int16_t> costs{}; // (right, left) -> cost, else 0
};

// A small everyday dictionary: 今日, は, 天気, 学校, 言っ, て, 日本, 語, 東京 (cost 100, context 1)
// and an unknown-word template of cost 1000 for every usual category but SPACE.
JapaneseDictionarySpec sampleJapaneseDictionary();

// A lexicon file; `rawValues` store a key with a value as given (token index << 8 | count).
std::vector<std::uint8_t> japaneseLexiconBytes(const std::vector<JapaneseToken>& tokens, std::uint32_t contexts,
                                               const std::map<std::string, std::int32_t>& rawValues = {});
std::vector<std::uint8_t> japaneseCharBytes(const std::vector<JapaneseCategory>& categories);
std::vector<std::uint8_t>
japaneseMatrixBytes(std::uint16_t left, std::uint16_t right,
                    const std::map<std::pair<std::uint16_t, std::uint16_t>, std::int16_t>& costs);

// Writes "sys.dic", "unk.dic", "char.bin" and "matrix.bin" into `folder` (created when missing).
void writeJapaneseDictionary(const std::filesystem::path& folder, const JapaneseDictionarySpec& spec);
void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

void patchU32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value);

} // namespace testsupport::tts
