#pragma once

#include <optional>
#include <string>
#include <string_view>

// Written decimals to words: "3.14" to "three point one four", ".5" to "point five",
// "1.5 million" to "one point five million". Pure.
namespace lextide::tn::en::decimal {

std::optional<std::string> parse(std::string_view text);

} // namespace lextide::tn::en::decimal
