#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Written dates to words: "January 1st, 2020" to "january first, twenty twenty", "25/12/2020"
// to "the twenty fifth of december twenty twenty", "1990s" to "nineteen nineties", "3Q 2021" to
// "the third quarter of twenty twenty one", "44 BC" to "forty four BC". Pure.
namespace lextide::tn::en::date {

std::optional<std::string> parse(std::string_view text);
// A year as it is said: 1990 "nineteen ninety", 2005 "two thousand five", 2100 "twenty one hundred".
std::string verbalize_year(std::uint32_t year);
// "Jan.", "SEPT", "march" to the full lower-case month name.
std::optional<std::string_view> parse_month(std::string_view text);
// "21st", "4" to a day from 1 to 31.
std::optional<std::uint32_t> parse_day(std::string_view text);
// "first" to "thirty first"; other values "‹number›th".
std::string ordinal_word(std::uint32_t value);
std::optional<std::string_view> month_num_name(std::uint32_t month);
// A date written with a month name, month or day first: "Jan 5", "5 January 2020".
std::optional<std::string> parse_word_date(std::string_view text);
// A date written with separators: "01/05/2020", "2020-01-05", "Jan/05/2020".
std::optional<std::string> parse_numeric_date(std::string_view text);
// The year field of a numeric date: two or four digits.
std::optional<std::string> parse_year_field(std::string_view text);
// The plural of the last word of a decade: "ninety" to "nineties".
std::optional<std::string_view> pluralize_decade_word(std::string_view word);
// "‹date›, ‹year›" with the comma, "‹date› ‹year›" without; the date alone without a year.
std::string with_year(std::string date, const std::optional<std::string>& year, bool comma);

} // namespace lextide::tn::en::date
