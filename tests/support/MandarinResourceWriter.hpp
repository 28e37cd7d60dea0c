#pragma once

#include "Norvox/TTS/Frontend/Mandarin/MandarinJiebaHmmTables.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// Writers of the Mandarin front end's resource files for tests and benchmarks: the two pinyin
// dictionary files from plain lists (texts are written byte for byte, so invalid UTF-8 can be
// written too; truncated forms are made by cutting the returned bytes) and small hand-made
// segmentation tables.
namespace testsupport::tts {

using PinyinSingles = std::vector<std::pair<std::uint32_t, std::vector<std::string>>>;
using PinyinPhrases = std::vector<std::pair<std::string, std::vector<std::string>>>;

// "pinyin_single.bin": per record a u32 code point, a u8 count and count × (u8 length, bytes).
std::vector<std::uint8_t> pinyinSinglesBytes(const PinyinSingles& singles);
// "pinyin_phrases.bin": per record a u16 key length, the key, a u8 count and the readings.
std::vector<std::uint8_t> pinyinPhrasesBytes(const PinyinPhrases& phrases);

// Segmentation tables that cut 北京/天安门-like runs: B and S starts, the usual transitions
// (impossible ones at -3.14e38) and emission rows for 我, 爱, 北, 京, 天, 安, 门, 的.
norvox::MandarinJiebaHmmTables sampleJiebaTables();
// Writes "jieba_hmm_start.bin", "jieba_hmm_trans.bin" and "jieba_hmm_emit.bin" through encoded().
void writeJiebaTables(const std::filesystem::path& folder, const norvox::MandarinJiebaHmmTables& tables);

} // namespace testsupport::tts
