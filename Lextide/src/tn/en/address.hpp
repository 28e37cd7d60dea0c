#pragma once

#include <optional>
#include <string>
#include <string_view>

// A written United States street address to words: "123 Main St, Springfield, IL 62704" to
// "one twenty three Main Street, Springfield, Illinois six two seven zero four". Pure; the
// tables are built once.
namespace lextide::tn::en::address {

std::optional<std::string> parse(std::string_view text);
// The house number read like a year with "zero" for "oh": "1905" to "nineteen zero five".
std::optional<std::string> read_house_number(std::string_view token);

} // namespace lextide::tn::en::address
