#include "Norvox/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"

#include "Norvox/TTS/Frontend/English/EnglishInitialisms.hpp"
#include "Norvox/TTS/Frontend/English/EnglishTextNormalizer.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <numeric>

namespace norvox {
namespace {

namespace unicode = platform::unicode;

constexpr std::size_t failureQuoteCharacters = 40;

char32_t firstScalar(std::string_view character) {
    std::size_t offset = 0;
    return unicode::nextCodePoint(character, offset);
}

bool isPunctuationWord(const std::string& word) {
    static const auto marks = unicode::graphemeClusters(StyleTTS2TextCleaner::punctuation);
    const auto characters = unicode::graphemeClusters(word);
    return std::all_of(characters.begin(), characters.end(), [&](const std::string& character) {
        return std::find(marks.begin(), marks.end(), character) != marks.end();
    });
}

bool isShortCapitalWord(const std::string& word) {
    return word.size() >= 2 && word.size() <= 5 &&
           std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string concatenated(const std::vector<std::string>& tokens) {
    return std::accumulate(tokens.begin(), tokens.end(), std::string());
}

std::string joined(const std::vector<std::string>& entries, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) text += separator;
        text += entries[i];
    }
    return text;
}

} // namespace

StyleTTS2Phonemizer::WordPhonemizer StyleTTS2Phonemizer::usingModel(G2PModel& model) {
    return [&model](const std::string& word) { return model.phonemize(word); };
}

StyleTTS2Phonemizer::StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes,
                                         WordPhonemizer wordPhonemizer, TextNormalizationGrammar grammar)
    : logger_(TtsEngineLoggers::loggerFor("StyleTTS2Phonemizer")),
      wordToPhonemes_(std::make_shared<const Lexicon>(std::move(wordToPhonemes))),
      caseSensitive_(std::make_shared<const Lexicon>(std::move(caseSensitiveWordToPhonemes))),
      wordPhonemizer_(std::move(wordPhonemizer)), grammar_(grammar) {}

std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
    const auto trimmed = unicode::trimmed(text);
    if (trimmed.empty()) return {};
    const auto words = splitWords(EnglishTextNormalizer::normalizeForFrontend(trimmed, grammar_));
    Counts counts;
    std::vector<std::string> entries;
    for (const auto& word : words)
        if (!word.empty()) entries.push_back(phonemizeWord(word, counts));
    if (!wordToPhonemes_->empty()) {
        logger_.debug("Phonemized " + std::to_string(words.size()) + " tokens — lexicon hits: " +
                      std::to_string(counts.lexicon) + ", G2P fallback: " + std::to_string(counts.model));
    }
    if (!counts.resolved) {
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" +
                                                  unicode::graphemePrefix(text, failureQuoteCharacters) + "')");
    }
    return joined(entries, " ");
}

std::vector<std::int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
    return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

std::string StyleTTS2Phonemizer::phonemizeWord(const std::string& word, Counts& counts) const {
    if (isPunctuationWord(word)) {
        counts.resolved = true;
        return word;
    }
    const auto& overrides = EnglishInitialisms::letterNameOverrides();
    if (overrides.contains(word)) {
        if (auto spelled = spellAsLetterNames(word)) {
            ++counts.lexicon;
            counts.resolved = true;
            return *spelled;
        }
        logger_.notice("Letter-name override '" + word +
                       "' unspellable (missing per-letter lexicon entries); falling back to the bundled pronunciation");
    }
    if (const auto tokens = lookupLexicon(word); tokens && !tokens->empty()) {
        ++counts.lexicon;
        counts.resolved = true;
        return expandMisakiShorthand(concatenated(*tokens));
    }
    if (isShortCapitalWord(word)) {
        if (auto spelled = spellAsLetterNames(word)) {
            ++counts.lexicon;
            counts.resolved = true;
            return *spelled;
        }
    }
    return askWordModel(word, counts);
}

std::string StyleTTS2Phonemizer::askWordModel(const std::string& word, Counts& counts) const {
    try {
        const auto tokens = wordPhonemizer_ ? wordPhonemizer_(word) : std::nullopt;
        if (tokens && !tokens->empty()) {
            ++counts.model;
            counts.resolved = true;
            return expandMisakiShorthand(concatenated(*tokens));
        }
        logger_.notice("G2P returned nil for '" + word + "'; passing graphemes");
    } catch (const std::exception& error) {
        logger_.warning("G2P failed for '" + word + "': " + error.what() + "; passing graphemes");
    }
    return word;
}

std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::string buffer;
    const auto flush = [&] {
        if (!buffer.empty()) words.push_back(std::move(buffer));
        buffer.clear();
    };
    for (const auto& character : unicode::graphemeClusters(text)) {
        const auto scalar = firstScalar(character);
        if (unicode::isWhiteSpace(scalar)) {
            flush();
        } else if (unicode::isAlphabetic(scalar) || unicode::hasNumericType(scalar) || scalar == U'\'' ||
                   scalar == U'-') {
            buffer += character;
        } else {
            flush();
            words.push_back(character);
        }
    }
    flush();
    return words;
}

std::string StyleTTS2Phonemizer::normalizeKey(std::string_view word) {
    std::vector<char32_t> kept;
    for (const auto scalar : unicode::codePoints(unicode::lowercased(word))) {
        if (unicode::isLetter(scalar) || unicode::isMark(scalar) || unicode::isDecimalDigit(scalar) ||
            scalar == U'\'') {
            kept.push_back(scalar);
        }
    }
    return unicode::fromCodePoints(kept);
}

std::optional<std::vector<std::string>> StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
    const auto find = [](const Lexicon& lexicon, const std::string& key) -> std::optional<std::vector<std::string>> {
        if (const auto found = lexicon.find(key); found != lexicon.end()) return found->second;
        return std::nullopt;
    };
    if (auto exact = find(*caseSensitive_, word)) return exact;
    const auto key = normalizeKey(word);
    if (key.empty()) return std::nullopt;
    if (auto keyed = find(*caseSensitive_, key)) return keyed;
    return find(*wordToPhonemes_, key);
}

std::optional<std::string> StyleTTS2Phonemizer::spellAsLetterNames(const std::string& word) const {
    if (caseSensitive_->empty() || word.empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& character : unicode::graphemeClusters(word)) {
        const auto found = caseSensitive_->find(character);
        if (found == caseSensitive_->end() || found->second.empty()) return std::nullopt;
        names.push_back(expandMisakiShorthand(concatenated(found->second)));
    }
    return joined(names, " ");
}

std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view tokens) {
    std::string expanded;
    expanded.reserve(tokens.size() * 2);
    for (const char c : tokens) {
        switch (c) {
        case 'A': expanded += "eɪ"; break;
        case 'I': expanded += "aɪ"; break;
        case 'O': expanded += "oʊ"; break;
        case 'W': expanded += "aʊ"; break;
        case 'Y': expanded += "ɔɪ"; break;
        default: expanded += c;
        }
    }
    return expanded;
}

} // namespace norvox
