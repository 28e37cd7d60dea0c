#pragma once

#include <optional>
#include <string>
#include <string_view>

// Two written quantities joined by '-', '+' or 'x': "1990-2000" to "nineteen ninety to two
// thousand", "5-10 km" to "five to ten kilometers", "$5-$10" to "five dollars to ten dollars",
// "2+2" to "two plus two", "mid-1990s" to "mid nineteen nineties". Pure.
namespace lextide::tn::en::range {

std::optional<std::string> parse(std::string_view text);

} // namespace lextide::tn::en::range
