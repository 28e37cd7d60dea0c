/*
 * Replaces the phoneme, sub and say-as elements of a text with the words to be spoken, and returns
 * the pronunciations of the phoneme elements as a list beside the text. The parser supplies the
 * elements ordered from the end of the text to its start, and process swaps them in that order
 * inside one working copy. The word tests, token splitters and the sorter below serve that loop
 * and hold no state between calls.
 */
#include "Norvox/TTS/Frontend/SSMLProcessor.hpp"

#include "Norvox/TTS/Frontend/SSMLTagParser.hpp"
#include "Norvox/TTS/Frontend/SayAsInterpreter.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>

namespace norvox {
namespace {

namespace unicode = platform::unicode;

// Apostrophes and primes that count as part of a word (U+2019 does not).
constexpr std::array<char32_t, 5> phoneticApostropheCharacters{U'\'', U'\u02BC', U'\u201B', U'\u2035', U'\u2032'};

// Judges a grapheme by its first scalar, so an e followed by a combining accent counts through the
// e; only the emoji test looks beyond it. The grapheme must not be empty, since front() needs one
// scalar.
bool isWordCharacter(std::string_view character) {
    const auto first = unicode::codePoints(character).front();
    return unicode::isAlphabetic(first) || unicode::hasNumericType(first) ||
           std::ranges::find(phoneticApostropheCharacters, first) != phoneticApostropheCharacters.end() ||
           SSMLProcessor::isEmoji(character);
}

std::string_view spacesAndTabsTrimmed(std::string_view text) { return unicode::trimming(text, unicode::isSpaceOrTab); }

} // namespace

SSMLProcessingResult SSMLProcessor::process(std::string_view text) {
    if (text.find('<') == std::string_view::npos) return {std::string(text), {}};
    using Kind = SSMLParsedTag::TagType::Kind;
    std::string working(text);
    std::vector<TtsPhoneticOverride> overrides;
    for (const auto& tag : SSMLTagParser::parse(text)) {
        const auto& type = tag.type;
        std::string replacement;
        switch (type.kind) {
        case Kind::phoneme:
            overrides.push_back({.wordIndex = countWordsBeforeIndex(working, tag.range.begin),
                                 .scalarTokens = scalarTokens(type.ph),
                                 .raw = type.ph,
                                 .tokens = tokenizePhonemes(type.ph),
                                 .word = std::string(spacesAndTabsTrimmed(type.content))});
            replacement = type.content;
            break;
        case Kind::sub: replacement = type.alias; break;
        case Kind::sayAs:
            replacement =
                SayAsInterpreter::interpret(type.content, type.interpretAs,
                                            type.format ? std::optional<std::string_view>(*type.format) : std::nullopt);
            break;
        }
        // The ranges were measured in the original text. Going from the last element to the first
        // keeps them valid, because a replacement of another length moves only what stands behind
        // it.
        working.replace(tag.range.begin, tag.range.size(), replacement);
    }
    sortOverrides(overrides);
    return {std::move(working), std::move(overrides)};
}

std::int64_t SSMLProcessor::countWordsBeforeIndex(std::string_view text, std::size_t index) {
    const auto prefix = text.substr(0, std::min(index, text.size()));
    // A word is counted when the first non-word character after it is met, so a word still running
    // at the index is left out: "say " up to 4 gives 1, "say" up to 3 gives 0.
    std::int64_t count = 0;
    bool inWord = false;
    for (const auto& range : unicode::graphemeRanges(prefix)) {
        if (isWordCharacter(range.of(prefix))) {
            inWord = true;
        } else if (inWord) {
            ++count;
            inWord = false;
        }
    }
    return count;
}

std::vector<std::string> SSMLProcessor::tokenizePhonemes(std::string_view ph) {
    const auto trimmed = spacesAndTabsTrimmed(ph);
    // Without an inner space the whole string is the single token, even when it is empty.
    // Otherwise a run of spaces yields no empty tokens: in "a  b" the pass that finds end equal to
    // start adds nothing.
    if (trimmed.find(' ') == std::string_view::npos) return {std::string(trimmed)};
    std::vector<std::string> tokens;
    for (std::size_t start = 0; start <= trimmed.size();) {
        const auto end = std::min(trimmed.find(' ', start), trimmed.size());
        if (end > start) tokens.emplace_back(trimmed.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

std::vector<std::string> SSMLProcessor::scalarTokens(std::string_view phonemes) {
    std::vector<std::string> tokens;
    for (const auto scalar : platform::unicode::codePoints(phonemes))
        tokens.push_back(platform::unicode::fromCodePoints({scalar}));
    return tokens;
}

bool SSMLProcessor::isEmoji(std::string_view character) {
    for (std::size_t offset = 0; offset < character.size();) {
        const auto scalar = platform::unicode::nextCodePoint(character, offset);
        if (platform::unicode::hasEmojiPresentation(scalar) || platform::unicode::hasEmojiProperty(scalar)) return true;
    }
    return false;
}

void SSMLProcessor::sortOverrides(std::vector<TtsPhoneticOverride>& overrides) {
    std::stable_sort(overrides.begin(), overrides.end(),
                     [](const auto& a, const auto& b) { return a.wordIndex < b.wordIndex; });
}

} // namespace norvox
