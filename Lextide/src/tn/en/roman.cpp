/*
 * Splits the text at its first space into a word and a numeral, works out the numeral's value and
 * lets the word decide between a cardinal and an ordinal reading. The word is copied to the answer
 * with its own capitals.
 */
#include "Lextide/src/tn/en/roman.hpp"

#include "Lextide/src/lib/checked.hpp"
#include "Lextide/src/lib/text.hpp"
#include "Lextide/src/tn/en/number_words.hpp"
#include "Lextide/src/tn/en/ordinal.hpp"

#include <algorithm>
#include <array>

namespace lextide::tn::en::roman {
namespace {

std::optional<std::int64_t> digitValue(char c) {
    switch (toAsciiUpper(c)) {
    case 'I': return 1;
    case 'V': return 5;
    case 'X': return 10;
    case 'L': return 50;
    case 'C': return 100;
    case 'D': return 500;
    case 'M': return 1000;
    default: return std::nullopt;
    }
}

// Read from the right: a digit below the largest seen so far is subtracted, any other added.
// Nothing else is checked, so "IIII" is 4 and "IC" 99.
std::optional<std::int64_t> numeralValue(std::string_view numeral) {
    std::int64_t value = 0;
    std::int64_t largest = 0;
    for (auto it = numeral.rbegin(); it != numeral.rend(); ++it) {
        if (!isAsciiLetter(*it)) return std::nullopt;
        const auto digit = digitValue(*it);
        if (!digit) return std::nullopt;
        // "XIV" runs 5, then 5 - 1 = 4, then 4 + 10 = 14. The first digit is added because largest
        // starts at 0. The checked arithmetic turns an overflow into no answer.
        const auto next = *digit < largest ? checkedSub(value, *digit) : checkedAdd(value, *digit);
        if (!next) return std::nullopt;
        value = *next;
        largest = std::max(largest, *digit);
    }
    return value;
}

bool isSectionWord(std::string_view word) {
    constexpr std::array<std::string_view, 6> words{"part", "class", "chapter", "article", "section", "paragraph"};
    const auto lowered = lower(word);
    return std::find(words.begin(), words.end(), lowered) != words.end();
}

// "Louis": a capital A-Z and then small letters a-z only.
bool isCapitalisedName(std::string_view word) {
    return word.size() >= 2 && isAsciiUpper(word[0]) &&
           std::all_of(word.begin() + 1, word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

} // namespace

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    const auto space = trimmed.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto word = trimmed.substr(0, space);
    // Further words stay in this part, and a space inside it is no Roman digit, so "Louis XIV
    // ruled" is declined.
    const auto numeral = trim(trimmed.substr(space + 1));
    if (numeral.empty()) return std::nullopt;
    const auto value = numeralValue(numeral);
    // "IIIIIIIIIIIX" reads -1: no numeral at all.
    if (!value || *value <= 0) return std::nullopt;
    // Tested before the name rule, since "Chapter" is also a capitalised name and would otherwise
    // give "Chapter fourth".
    if (isSectionWord(word)) return std::string(word) + " " + number_to_words(*value);
    // A single letter after a name is left alone, so "Henry V" gets no answer while "Henry VI" is
    // read; after a section word one letter is enough.
    if (numeral.size() >= 2 && isCapitalisedName(word))
        return std::string(word) + " " + ordinal::number_to_ordinal_words(*value);
    return std::nullopt;
}

} // namespace lextide::tn::en::roman
