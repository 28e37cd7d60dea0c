#pragma once

#include <optional>
#include <string>
#include <string_view>

// Written fractions to words: "3/4" to "three quarters", "1 1/2" to "one and a half". Pure.
namespace lextide::tn::en::fraction {

std::optional<std::string> parse(std::string_view text);
// "numerator/denominator"; `aHalf` reads 1/2 as "a half" (the fraction of a mixed number).
std::optional<std::string> parse_simple(std::string_view text, bool aHalf);

} // namespace lextide::tn::en::fraction
