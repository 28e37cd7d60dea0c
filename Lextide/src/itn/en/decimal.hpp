#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spoken decimals: "two point five" to "2.5", "two point five million" to "2.5 million". Pure.
namespace lextide::itn::en::decimal {

std::optional<std::string> parse(std::string_view text);
// A number spoken with "point": "one point oh five" to "1.05", "negative point five" to "-.5".
std::optional<std::string> parse_point_decimal(std::string_view text);

} // namespace lextide::itn::en::decimal
