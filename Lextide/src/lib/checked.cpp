/*
 * Converts between decimal text and 64-bit or 128-bit integers. Reading goes through one template
 * that gives up at the first step that overflows the target type. Writing ends in the unsigned
 * 128-bit version, which the signed ones reach through the magnitude.
 */
#include "Lextide/src/lib/checked.hpp"

#include "Lextide/src/lib/text.hpp"

#include <algorithm>

namespace lextide {
namespace {

template <typename T> std::optional<T> parseAs(std::string_view digits) {
    if (!isAsciiDigits(digits)) return std::nullopt;
    T value = 0;
    for (char c : digits) {
        // For a 64-bit target, 9223372036854775807 passes, while a last digit of 8 overflows in
        // the addition and gives nothing.
        auto next = checkedMulAdd<T>(value, 10, static_cast<T>(c - '0'));
        if (!next) return std::nullopt;
        value = *next;
    }
    return value;
}

} // namespace

std::optional<Int128> parseDigits(std::string_view digits) { return parseAs<Int128>(digits); }
std::optional<UInt128> parseUnsignedDigits(std::string_view digits) { return parseAs<UInt128>(digits); }
std::optional<std::int64_t> parseInt64Digits(std::string_view digits) { return parseAs<std::int64_t>(digits); }

std::optional<std::int64_t> parseSignedInt64(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    // Read the magnitude one wider, so the most negative value fits.
    auto magnitude = parseAs<Int128>(text);
    if (!magnitude) return std::nullopt;
    // narrow accepts 9223372036854775808 after a minus sign and declines it without one. A sign
    // alone has already failed as an empty digit run.
    return narrow<std::int64_t>(negative ? -*magnitude : *magnitude);
}

std::string toDecimal(UInt128 value) {
    std::string digits;
    // The body runs once even for zero, which therefore gives "0" and not an empty string.
    do {
        digits += static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

std::string toDecimal(Int128 value) {
    if (value >= 0) return toDecimal(static_cast<UInt128>(value));
    // Negate in unsigned arithmetic, so the most negative value has a magnitude too.
    return "-" + toDecimal(UInt128{0} - static_cast<UInt128>(value));
}

std::string toDecimal(std::int64_t value) { return toDecimal(static_cast<Int128>(value)); }

std::string toPaddedDecimal(std::int64_t value, std::size_t width) {
    auto digits = toDecimal(value < 0 ? UInt128{0} - static_cast<UInt128>(value) : static_cast<UInt128>(value));
    // The width counts digits without the sign: -5 at width 2 becomes "-05". Longer numbers are
    // not cut.
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return (value < 0 ? "-" : "") + digits;
}

} // namespace lextide
