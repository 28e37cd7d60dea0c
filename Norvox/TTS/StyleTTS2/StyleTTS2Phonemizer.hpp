#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/TTS/Frontend/Common/G2PModel.hpp"
#include "Norvox/TTS/Frontend/Common/LexiconAssetCache.hpp"
#include "Norvox/TTS/Frontend/English/TextNormalizationGrammar.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// English text to IPA for the StyleTTS2-family engines. Each word of the normalised text is, in
// order of preference: kept (punctuation), spelled from the per-letter lexicon entries (the
// letter-name overrides, then short all-capital words the lexicon lacks), looked up in the
// Misaki lexicon, or given to the neural word model; a word nothing resolves is passed on as
// written. Lexicon and model tokens are in Misaki notation and are expanded to IPA.
// A value: copies share the immutable lexicons. phonemize() may run on several threads at once
// when the word model may (G2PModel serialises its own calls).
class StyleTTS2Phonemizer {
public:
    using Lexicon = LexiconAssetCache::Table;
    // One word as written → its phoneme tokens, or none. May throw; the error is logged.
    using WordPhonemizer = std::function<std::optional<std::vector<std::string>>(const std::string& word)>;

    // The words of a neural English model (G2PModel::shared() by default), which must outlive it.
    static WordPhonemizer usingModel(G2PModel& model = G2PModel::shared());

    StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes,
                        WordPhonemizer wordPhonemizer = usingModel(),
                        TextNormalizationGrammar grammar = TextNormalizationGrammar::library());

    // The phoneme string: entries joined by single spaces, punctuation standing alone. Blank
    // text gives "". Throws StyleTTS2Error::phonemizationFailed when no word was resolved.
    std::string phonemize(std::string_view text) const;
    // phonemize() encoded by StyleTTS2TextCleaner with the pad first.
    std::vector<std::int32_t> encode(std::string_view text) const;

    // Replaces the Misaki diphthong letters A I O W Y by their IPA pairs.
    static std::string expandMisakiShorthand(std::string_view tokens);

    const Lexicon& wordToPhonemes() const { return *wordToPhonemes_; }
    const Lexicon& caseSensitiveWordToPhonemes() const { return *caseSensitive_; }

private:
    struct Counts {
        int lexicon = 0;
        int model = 0;
        bool resolved = false;
    };

    static std::vector<std::string> splitWords(std::string_view text);
    static std::string normalizeKey(std::string_view word);
    std::optional<std::vector<std::string>> lookupLexicon(const std::string& word) const;
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;
    // The entry of one non-empty word, counting what resolved it.
    std::string phonemizeWord(const std::string& word, Counts& counts) const;
    std::string askWordModel(const std::string& word, Counts& counts) const;

    AppLogger logger_;
    std::shared_ptr<const Lexicon> wordToPhonemes_;
    std::shared_ptr<const Lexicon> caseSensitive_;
    WordPhonemizer wordPhonemizer_;
    TextNormalizationGrammar grammar_;
};

} // namespace norvox
