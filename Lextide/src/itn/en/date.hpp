#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Spoken dates and years to written ones: "january fifth twenty twenty four" to "january 5
// 2024", "the fifth of january" to "5 january", "second quarter of twenty twenty four" to
// "Q2 2024", "nineteen nineties" to "1990s", "five hundred b c" to "500BC". Pure.
namespace lextide::itn::en::date {

std::optional<std::string> parse(std::string_view text);
// A spoken (lower-case) year: "nineteen oh five" 1905, "two thousand and one" 2001.
std::optional<std::int64_t> parse_year_number(std::string_view text);
// The month name when a lower-case word is one.
std::optional<std::string_view> find_month(std::string_view word);

} // namespace lextide::itn::en::date
