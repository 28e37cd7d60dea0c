#include "Norvox/TTS/Frontend/SSML/SSMLProcessor.hpp"

#include "Norvox/TTS/Frontend/English/SayAsInterpreter.hpp"
#include "Norvox/TTS/Frontend/SSML/SSMLTagParser.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>

namespace norvox {
namespace {

namespace unicode = platform::unicode;

// Apostrophes and primes that count as part of a word (U+2019 does not).
constexpr std::array<char32_t, 5> phoneticApostropheCharacters{U'\'', U'\u02BC', U'\u201B', U'\u2035', U'\u2032'};

// `character` is one grapheme cluster, never empty.
bool isWordCharacter(std::string_view character) {
    std::size_t offset = 0;
    const auto first = unicode::nextCodePoint(character, offset);
    return unicode::isAlphabetic(first) || unicode::hasNumericType(first) ||
           std::ranges::find(phoneticApostropheCharacters, first) != phoneticApostropheCharacters.end() ||
           SSMLProcessor::isEmoji(character);
}

// Words counted over a text read piece by piece, each a run of word characters ended by another
// character. The pieces end where an element begins, at a "<", which starts a grapheme cluster
// (unless a prepended mark stands before it), so the pieces keep the clusters of the whole.
struct WordCount {
    std::int64_t words = 0;
    bool inWord = false;

    void read(std::string_view piece) {
        unicode::forEachGraphemeRange(piece, [&](platform::ByteRange range) {
            if (isWordCharacter(range.of(piece))) {
                inWord = true;
            } else if (inWord) {
                ++words;
                inWord = false;
            }
        });
    }
};

std::string_view spacesAndTabsTrimmed(std::string_view text) { return unicode::trimming(text, unicode::isSpaceOrTab); }

} // namespace

SSMLProcessingResult SSMLProcessor::process(std::string_view text) {
    if (text.find('<') == std::string_view::npos) return {std::string(text), {}};
    using Kind = SSMLParsedTag::TagType::Kind;
    // The elements come last first and never overlap (no content holds a "<"), so each one is
    // applied to a text that is still the input in front of it: the words there are counted in
    // the input, in one pass for all of them, and the result is put together in another.
    const auto tags = SSMLTagParser::parse(text);
    std::vector<std::int64_t> wordsBefore(tags.size());
    WordCount count;
    std::size_t counted = 0;
    for (auto tag = tags.size(); tag-- > 0;) {
        const auto begin = tags[tag].range.begin;
        count.read(text.substr(counted, begin - counted));
        counted = begin;
        wordsBefore[tag] = count.words;
    }
    std::vector<std::string> replacements;
    std::vector<TtsPhoneticOverride> overrides;
    for (std::size_t tag = 0; tag < tags.size(); ++tag) {
        const auto& type = tags[tag].type;
        switch (type.kind) {
        case Kind::phoneme:
            overrides.push_back({.wordIndex = wordsBefore[tag],
                                 .scalarTokens = scalarTokens(type.ph),
                                 .raw = type.ph,
                                 .tokens = tokenizePhonemes(type.ph),
                                 .word = std::string(spacesAndTabsTrimmed(type.content))});
            replacements.push_back(type.content);
            break;
        case Kind::sub: replacements.push_back(type.alias); break;
        case Kind::sayAs:
            replacements.push_back(SayAsInterpreter::interpret(
                type.content, type.interpretAs,
                type.format ? std::optional<std::string_view>(*type.format) : std::nullopt));
            break;
        }
    }
    std::string working;
    std::size_t copied = 0;
    for (auto tag = tags.size(); tag-- > 0;) {
        const auto& range = tags[tag].range;
        working.append(text, copied, range.begin - copied).append(replacements[tag]);
        copied = range.end;
    }
    working.append(text, copied);
    sortOverrides(overrides);
    return {std::move(working), std::move(overrides)};
}

std::int64_t SSMLProcessor::countWordsBeforeIndex(std::string_view text, std::size_t index) {
    WordCount count;
    count.read(text.substr(0, std::min(index, text.size())));
    return count.words;
}

std::vector<std::string> SSMLProcessor::tokenizePhonemes(std::string_view ph) {
    const auto trimmed = spacesAndTabsTrimmed(ph);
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
