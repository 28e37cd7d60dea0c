/*
 * Converts numbers to and from text with to_chars and from_chars, which ignore the locale; both
 * directions go through one template each.
 */
#include "platform/core/DecimalText.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace platform {
namespace {

template <typename Number, typename... Format>
std::string charsOf(Number value, Format... format) {
    char text[400]; // room for the largest finite double in fixed notation
    const auto result = std::to_chars(text, text + sizeof text, value, format...);
    // Reached when the text does not fit: 1e308 has 309 digits, so asking for 100 decimals needs
    // 410 characters and gives "?".
    if (result.ec != std::errc{}) return "?";
    return std::string(text, result.ptr);
}

template <typename Number>
std::optional<Number> parsed(std::string_view text) {
    Number value{};
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value, std::chars_format::general);
    // The three tests reject different input: no number or one out of range, leftovers as in
    // "1.5x", and "inf" or "nan", which from_chars accepts.
    if (result.ec != std::errc{} || result.ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

} // namespace

std::string decimalText(double value, int digits) {
    return charsOf(value, std::chars_format::fixed, digits);
}

std::string decimalText(float value) { return charsOf(value); }

std::string decimalText(double value) { return charsOf(value); }

std::optional<double> parseDouble(std::string_view text) { return parsed<double>(text); }

std::optional<float> parseFloat(std::string_view text) { return parsed<float>(text); }

} // namespace platform
