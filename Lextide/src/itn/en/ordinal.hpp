#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Spoken ordinals to written ones: "twenty first" to "21st". Pure; tables built once.
namespace lextide::itn::en::ordinal {

std::optional<std::string> parse(std::string_view text);
// "st", "nd", "rd" or "th" for a number.
std::string_view suffix(std::int64_t number);
// Value of an ordinal word ("first" 1, "twentieth" 20, "hundredth" 100), or nothing.
std::optional<std::int64_t> word_value(std::string_view word);

} // namespace lextide::itn::en::ordinal
