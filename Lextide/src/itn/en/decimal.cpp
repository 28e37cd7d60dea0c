/*
 * Writes numbers spoken with "point", and numbers followed by a scale word, in digits. parse first
 * looks for a scale word at the end, converts what stands before it and keeps the scale as typed;
 * if that fails, the whole text goes to parse_point_decimal. That function expects lower-case
 * text, since it compares "point" directly.
 */
#include "Lextide/src/itn/en/decimal.hpp"

#include "Lextide/src/itn/en/cardinal.hpp"
#include "Lextide/src/lib/text.hpp"
#include "platform/core/Unicode.hpp"

#include <array>

namespace lextide::itn::en::decimal {
namespace {

// None of these words ends in another, so at most one can match and their order does not matter.
constexpr std::array<std::string_view, 4> scaleWords{"trillion", "billion", "million", "thousand"};

std::optional<std::string> wholeNumber(std::string_view words) {
    auto narrowed = cardinal::words_to_int64(words);
    if (!narrowed) return std::nullopt;
    return toDecimal(*narrowed);
}

} // namespace

std::optional<std::string> parse_point_decimal(std::string_view text) {
    const bool negative = cardinal::strip_spoken_sign(text);
    std::string integer;
    std::string_view fraction;
    // With no integer words the integer part stays empty, so "point five" gives ".5" without a
    // zero.
    if (text.starts_with("point ")) {
        fraction = text.substr(6);
    } else {
        const auto point = text.find(" point ");
        if (point == std::string_view::npos) return std::nullopt;
        const auto integerWords = text.substr(0, point);
        fraction = text.substr(point + 7);
        if (!integerWords.empty()) {
            auto whole = wholeNumber(integerWords);
            if (!whole) return std::nullopt;
            integer = *whole;
        }
    }
    std::string digits;
    for (auto word : splitWords(fraction)) {
        // Digits are appended as text, which keeps leading zeros: "oh five" gives "05". Larger
        // words add all their digits, so "fifteen" adds "15".
        if (auto digit = cardinal::single_digit_char(word)) {
            digits += *digit;
        } else if (auto value = cardinal::words_to_number(word)) {
            digits += toDecimal(*value);
        } else {
            return std::nullopt;
        }
    }
    if (digits.empty()) return std::nullopt;
    return (negative ? "-" : "") + integer + "." + digits;
}

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    const auto lowered = platform::unicode::lowercasedWithOffsets(trimmed);
    const std::string_view l = lowered.text;
    for (auto scale : scaleWords) {
        if (!l.ends_with(scale)) continue;
        const auto head = trim(l.substr(0, l.size() - scale.size()));
        auto number = head.find(" point ") != std::string_view::npos ? parse_point_decimal(head) : wholeNumber(head);
        if (number) {
            // Lower-casing can change byte lengths, so the position is mapped back before the
            // typed text is cut.
            const auto scaleStart = lowered.originalOffsets[l.size() - scale.size()];
            return *number + " " + std::string(trimmed.substr(scaleStart));
        }
        break;
    }
    return parse_point_decimal(l);
}

} // namespace lextide::itn::en::decimal
