#pragma once

#include "Norvox/TTS/Frontend/Mandarin/MandarinPinyinDictLoadError.hpp"
#include "platform/core/FileSystem.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvox {

// The reading tables of the Mandarin front end: phrases (a word to one tone-marked pinyin
// syllable per character) from "pinyin_phrases.bin" and single characters (a code point to its
// candidate readings, the first the default) from "pinyin_single.bin". Both files are headerless
// little-endian record arrays with length-prefixed UTF-8; a parse failure ends the whole parse
// with no partial table. An immutable value; share it freely.
class MandarinPinyinDict {
public:
    using LoadError = MandarinPinyinDictLoadError;
    using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
    using Singles = std::unordered_map<std::uint32_t, std::vector<std::string>>;

    MandarinPinyinDict(Phrases phrases, Singles singles);

    // The records of "pinyin_single.bin": u32 code point, u8 count, count × (u8 length, UTF-8).
    static Singles parseSingles(std::span<const std::uint8_t> data);
    // The records of "pinyin_phrases.bin": u16 key length, UTF-8 key, u8 count, count × (u8 length, UTF-8).
    static Phrases parsePhrases(std::span<const std::uint8_t> data);
    // Reads and parses the singles, then the phrases (not opened when the singles fail). A read
    // failure passes through unchanged, a parse failure is the parser's LoadError.
    static MandarinPinyinDict load(platform::files::FileSystem& files, const std::filesystem::path& singlesPath,
                                   const std::filesystem::path& phrasesPath);

    // The readings of a phrase or of a character, compared under canonical equivalence; null when absent.
    const std::vector<std::string>* phraseReadings(std::string_view word) const;
    const std::vector<std::string>* singleReadings(std::string_view character) const;

    const Phrases& phrases() const { return phrases_; }
    const Singles& singles() const { return singles_; }
    // The longest phrase key in grapheme clusters; at least 1.
    std::int64_t maxPhraseCharCount() const { return maxPhraseCharCount_; }

private:
    Phrases phrases_;
    Singles singles_;
    std::int64_t maxPhraseCharCount_ = 1;
};

} // namespace norvox
