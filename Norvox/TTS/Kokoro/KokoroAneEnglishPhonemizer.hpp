#pragma once

#include "Norvox/TTS/Frontend/Common/LexiconAssetCache.hpp"
#include "platform/core/CancellationToken.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace norvox {

// Turns normalized English text into a Kokoro phoneme string, word by word: caller overrides,
// the pronunciation lexicon (case-sensitive, then lower-case), letter-by-letter reading of
// short capitalised initialisms, possessives and hyphenated compounds, and last a fallback
// (the neural G2P model) for the words nothing else resolves. Punctuation the vocabulary can
// speak stays glued to the word before it.
// An immutable value: any number of threads may call phonemize at once.
class KokoroAneEnglishPhonemizer {
public:
    using Table = LexiconAssetCache::Table;
    using CustomLexicon = std::unordered_map<std::string, std::string>;
    using CharacterSet = std::unordered_set<std::string>;
    // Phoneme tokens for one word (its normalized key), or nothing; may throw, which ends the call.
    using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& word,
                                                                           const platform::CancellationToken& token)>;

    KokoroAneEnglishPhonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes, CustomLexicon customLexicon,
                               CharacterSet allowedPunctuation);

    // The phoneme string of `text`, its parts joined by one space. Throws
    // KokoroAneError::inputProcessingFailed for a blank text ("(empty input)") or when no word
    // resolves, and the fallback's own error.
    std::string phonemize(std::string_view text, const Fallback& fallback,
                          const platform::CancellationToken& token = platform::CancellationToken::none()) const;

    const Table& wordToPhonemes() const { return wordToPhonemes_; }
    const Table& caseSensitiveWordToPhonemes() const { return caseSensitiveWordToPhonemes_; }
    const CustomLexicon& customLexicon() const { return customLexicon_; }
    const CharacterSet& allowedPunctuation() const { return allowedPunctuation_; }

    // "’", "‘" and "ʼ" replaced by "'".
    static std::string normalizeApostrophes(std::string_view text);
    // Words (letters, numbers, "-" and inner or known leading apostrophes) and single other
    // characters, whitespace dropped.
    static std::vector<std::string> splitWords(std::string_view text);
    // The word lower-cased, keeping only letters, combining marks, decimal digits and "'".
    static std::string normalizeKey(std::string_view word);
    // Whether the characters from `index` (an apostrophe) spell a known word such as "'tis".
    static bool startsKnownLeadingApostropheWord(const std::vector<std::string>& characters, std::size_t index);

private:
    struct Call;

    std::optional<std::string> resolveWord(const std::string& word, bool allowFallback, const Call& call) const;
    std::optional<std::string> resolveHyphenatedCompound(const std::string& word, bool allowFallback,
                                                         const Call& call) const;
    // The word from the lexicons, letter names and hyphenated pieces, without reading off "'s"
    // endings or asking the fallback for the word itself.
    std::optional<std::string> resolveAsWritten(const std::string& word, bool allowFallback, const Call& call) const;
    std::optional<std::string> resolveWholeCompoundPossessive(const std::string& word,
                                                              const std::string& lowered) const;
    std::optional<std::string> customEntry(const std::string& word) const;
    std::optional<std::string> lookupMisakiWord(const std::string& word) const;
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;

    Table wordToPhonemes_;
    Table caseSensitiveWordToPhonemes_;
    CustomLexicon customLexicon_;
    CharacterSet allowedPunctuation_;
};

} // namespace norvox
