/*
 * Classifies and cuts text by user-perceived characters and formats numbers for messages. The
 * splitting functions take their boundaries from the platform's grapheme ranges, whereas the case
 * and letter tests look at the first scalar alone, through firstScalar. Vowel and stress tests
 * compare the whole character, so a base letter with a combining mark doesn't match. Some results
 * are views into the caller's text and are valid as long as that text is.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsCharacters.hpp"

#include "platform/core/DecimalText.hpp"
#include "platform/core/Unicode.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <sstream>

namespace norvox::LuxTtsCharacters {
namespace {

constexpr std::array<std::string_view, 19> vowels{"a", "e", "i", "o", "u", "æ", "ɑ", "ɐ", "ɔ", "ə",
                                                  "ɛ", "ɜ", "ɪ", "ʊ", "ʌ", "ʉ", "ɒ", "ɚ", "ᵻ"};

} // namespace

char32_t firstScalar(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t offset = 0;
    return platform::unicode::nextCodePoint(text, offset);
}

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> out;
    for (const auto range : platform::unicode::graphemeRanges(text))
        out.emplace_back(range.of(text));
    return out;
}

std::string lastCharacter(std::string_view text) {
    const auto ranges = platform::unicode::graphemeRanges(text);
    return ranges.empty() ? std::string() : std::string(ranges.back().of(text));
}

// Returns a view of the argument, so the underlying string must outlive the result; an empty text
// comes back unchanged.
std::string_view droppingLast(std::string_view text) {
    const auto ranges = platform::unicode::graphemeRanges(text);
    return ranges.empty() ? text : text.substr(0, ranges.back().begin);
}

bool isVowel(std::string_view character) {
    for (const auto vowel : vowels) {
        if (vowel == character) return true;
    }
    return false;
}

bool isStressMark(std::string_view character) { return character == primaryStress || character == secondaryStress; }

bool isUppercase(std::string_view character) { return platform::unicode::isUppercase(firstScalar(character)); }

bool isLowercase(std::string_view character) { return platform::unicode::isLowercaseLetter(firstScalar(character)); }

bool isLetter(std::string_view character) { return platform::unicode::isLetter(firstScalar(character)); }

std::string withApostrophe(std::string_view word) {
    std::string out(word);
    // U+2019 takes three bytes in UTF-8 and shrinks to one. The search resumes at the replacement,
    // which no longer matches, so the loop ends.
    for (std::size_t at = 0; (at = out.find("\u2019", at)) != std::string::npos;)
        out.replace(at, 3, "'");
    return out;
}

std::string lowerWithApostrophe(std::string_view word) { return platform::unicode::lowercased(withApostrophe(word)); }

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t begin = 0;
    // Running one step past the last byte lets the end of the text close the final line like a
    // line feed would.
    for (std::size_t at = 0; at <= text.size(); ++at) {
        // "a\nb\r\nc" gives "a" and "b\r\nc": the second line feed follows a carriage return and
        // does not split.
        const bool lineFeed = at < text.size() && text[at] == '\n' && (at == 0 || text[at - 1] != '\r');
        if (!lineFeed && at < text.size()) continue;
        if (at > begin) out.push_back(text.substr(begin, at - begin));
        begin = at + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (const auto& piece : pieces) {
        // Compares addresses, not contents, so a later piece equal to the first still gets its
        // separator.
        if (&piece != &pieces.front()) out += separator;
        out += piece;
    }
    return out;
}

std::string floatDescription(float value) {
    if (std::isnan(value)) return "nan";
    std::string text;
    // Raises the precision until the text reads back as the same float: 1.5 gives "2" with one
    // digit, which differs, then "1.5" with two. max_digits10 digits suffice for any finite float.
    for (int digits = 1; digits <= std::numeric_limits<float>::max_digits10; ++digits) {
        std::ostringstream out;
        out.precision(digits);
        out << value;
        text = out.str();
        if (platform::parseFloat(text) == value) break;
    }
    // The letters catch an exponent and the n of "inf", which take no suffix; 3 becomes "3.0".
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

} // namespace norvox::LuxTtsCharacters
