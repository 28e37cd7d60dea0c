#include "Lextide/src/tn/en/cardinal.hpp"

#include "Lextide/src/lib/text.hpp"
#include "Lextide/src/tn/en/number_words.hpp"

#include <algorithm>

namespace lextide::tn::en::cardinal {

std::optional<std::string> parse(std::string_view text) {
    auto body = trim(text);
    if (body.empty()) return std::nullopt;
    const bool negative = body.front() == '-';
    if (negative) body.remove_prefix(1);
    if (!std::all_of(body.begin(), body.end(), [](char c) { return isAsciiDigit(c) || c == ','; })) return std::nullopt;
    const auto digits = withoutCommas(body);
    if (digits.empty()) return std::nullopt;
    // A plain run of digits that looks like a code (a leading zero, or five or more) is spelled.
    const bool grouped = digits.size() != body.size();
    if (!negative && !grouped && digits.size() >= 2 && (digits.front() == '0' || digits.size() >= 5))
        return spell_digits(digits);
    const auto value = parseUnsignedDigits(digits);
    if (!value) return std::nullopt;
    auto words = number_to_words_and(*value);
    if (!words) return std::nullopt;
    return negative ? "minus " + *words : *words;
}

} // namespace lextide::tn::en::cardinal
