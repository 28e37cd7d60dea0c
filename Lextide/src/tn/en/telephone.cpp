/*
 * Reads a telephone number in one of two ways. parse first tries lettered, for hyphenated numbers
 * that contain words in capitals, and then general, which cuts the text into digit groups and
 * spells each digit. The two differ in how they say digits: 800 is "eight hundred" in the first
 * and "eight zero zero" in the second.
 */
#include "Lextide/src/tn/en/telephone.hpp"

#include "Lextide/src/lib/checked.hpp"
#include "Lextide/src/lib/text.hpp"
#include "Lextide/src/tn/en/number_words.hpp"

#include <algorithm>

namespace lextide::tn::en::telephone {
namespace {

bool isSeparator(char c) { return c == ' ' || c == '(' || c == ')' || c == '-' || c == '.'; }

// "1-800-HELP-2": digit parts as numbers, letter parts as written.
std::optional<std::string> lettered(std::string_view text) {
    if (text.find('-') == std::string_view::npos) return std::nullopt;
    if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return std::nullopt;
    const auto parts = splitAt(text, "-");
    // Three parts at least, so that a short code such as "AB-12" is not taken for a telephone
    // number.
    if (parts.size() < 3) return std::nullopt;
    const bool anyDigits = std::any_of(parts.begin(), parts.end(), [](auto part) { return isAsciiDigits(part); });
    const bool anyLetters = std::any_of(parts.begin(), parts.end(), [](auto part) { return isAsciiLetters(part); });
    if (!anyDigits || !anyLetters) return std::nullopt;
    std::string spoken;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto part = parts[i];
        const bool digits = isAsciiDigits(part);
        if (digits) {
            const auto value = parseInt64Digits(part);
            if (!value) return std::nullopt;
            spoken += number_to_words(*value);
        } else if (isAsciiLetters(part)) {
            spoken += part;
        } else {
            return std::nullopt;
        }
        // The comma follows digit parts only: "1-800-HELP-2" gives "one, eight hundred, HELP two".
        if (i + 1 < parts.size()) spoken += digits ? ", " : " ";
    }
    return spoken;
}

// Needs seven digits or more and at least one separator, so an unbroken run such as "5551234567"
// is declined. A leading '+' is said as "plus" and taken off before the grouping: "+1 555-1234"
// gives "plus one, five five five, one two three four".
std::optional<std::string> general(std::string_view text) {
    const auto digits = std::count_if(text.begin(), text.end(), isAsciiDigit);
    const bool allowed =
        std::all_of(text.begin(), text.end(), [](char c) { return isAsciiDigit(c) || isSeparator(c) || c == '+'; });
    if (digits < 7 || !allowed || std::none_of(text.begin(), text.end(), isSeparator)) return std::nullopt;
    const bool plus = text.starts_with('+');
    const auto groups = split_phone_groups(plus ? trim(text.substr(1)) : text);
    if (groups.empty()) return std::nullopt;
    std::string spoken = plus ? "plus " : "";
    for (std::size_t i = 0; i < groups.size(); ++i)
        spoken += (i > 0 ? ", " : "") + spell_digit_group(groups[i]);
    return spoken;
}

} // namespace

std::vector<std::string> split_phone_groups(std::string_view text) {
    std::vector<std::string> groups;
    std::string group;
    for (char c : text) {
        if (isAsciiDigit(c)) {
            // Separators in a row, as in ") ", close one group and add no empty ones, because an
            // empty group is not stored.
            group += c;
        } else if (isSeparator(c) && !group.empty()) {
            groups.push_back(std::move(group));
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // group starts.
            group.clear();
        }
    }
    if (!group.empty()) groups.push_back(std::move(group));
    return groups;
}

std::string spell_digit_group(std::string_view group) { return spell_digits(group); }

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    if (trimmed.empty()) return std::nullopt;
    if (auto spoken = lettered(trimmed)) return spoken;
    return general(trimmed);
}

} // namespace lextide::tn::en::telephone
