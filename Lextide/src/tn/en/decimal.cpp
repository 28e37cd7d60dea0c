/*
 * Turns a number with a decimal point, or one followed by a scale such as "million", into words.
 * parse cuts the scale off the end, reading words what is left, and the scale is then added
 * unchanged. A whole number without a scale is refused.
 */
#include "Lextide/src/tn/en/decimal.hpp"

#include "Lextide/src/lib/checked.hpp"
#include "Lextide/src/lib/text.hpp"
#include "Lextide/src/tn/en/number_words.hpp"

#include <array>

namespace lextide::tn::en::decimal {
namespace {

struct Scaled {
    // Both views point into the text given to splitScale and are valid only as long as it is.
    std::string_view number;
    std::string_view scale; // "" without a scale
};

// A scale word may follow the number directly, as in "5million", but a scale letter needs a space
// before it: "1.5 M" splits and "1.5M" does not. A scale with no number in front is not split off.
Scaled splitScale(std::string_view text) {
    constexpr std::array<std::string_view, 6> words{"billion",     "million",     "trillion",
                                                    "quadrillion", "quintillion", "thousand"};
    for (auto word : words) {
        if (!text.ends_with(word)) continue;
        const auto number = trimEnd(text.substr(0, text.size() - word.size()));
        if (!number.empty()) return {number, word};
    }
    constexpr std::string_view letters = "BGKMT";
    if (text.size() >= 2 && letters.find(text.back()) != std::string_view::npos && text[text.size() - 2] == ' ') {
        const auto number = trimEnd(text.substr(0, text.size() - 1));
        if (!number.empty()) return {number, text.substr(text.size() - 1)};
    }
    return {text, {}};
}

// The sign is kept apart from the value, so "-0.5" still says "minus" although its whole part is
// 0.
std::optional<std::string> reading(std::string_view number, bool scaled) {
    const auto point = number.find('.');
    if (point == std::string_view::npos) {
        if (!scaled) return std::nullopt;
        const bool negative = number.starts_with('-');
        const auto value = parseInt64Digits(negative ? number.substr(1) : number);
        if (!value) return std::nullopt;
        return (negative ? "minus " : "") + number_to_words(*value);
    }
    auto integer = number.substr(0, point);
    // Cuts at the first point, so "1.2.3" leaves "2.3" as the fraction and fails the digit test.
    // The fraction is spelled digit by digit and keeps its zeros: "2.50" ends in "point five
    // zero".
    const auto fraction = number.substr(point + 1);
    const bool negative = integer.starts_with('-');
    if (negative) integer.remove_prefix(1);
    if (!isAsciiDigits(fraction) || (!integer.empty() && !isAsciiDigits(integer))) return std::nullopt;
    const std::string sign = negative ? "minus " : "";
    if (integer.empty()) return sign + "point " + spell_digits(fraction);
    const auto value = parseInt64Digits(integer);
    if (!value) return std::nullopt;
    return sign + number_to_words(*value) + " point " + spell_digits(fraction);
}

} // namespace

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    if (trimmed.empty()) return std::nullopt;
    const auto [number, scale] = splitScale(trimmed);
    auto spoken = reading(number, !scale.empty());
    if (!spoken || scale.empty()) return spoken;
    return *spoken + " " + std::string(scale);
}

} // namespace lextide::tn::en::decimal
