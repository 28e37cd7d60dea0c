#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The numbers of Mandarin text as the Han characters read aloud: dates, clock times, money,
// percentages, fractions, decimals and whole numbers, by fourteen ordered regular-expression
// rules (ICU syntax, `\d` any Unicode decimal digit), each rule seeing the output of the ones
// before. The patterns are compiled once and shared; every function is pure; any thread.
namespace norvox::MandarinNumberNormalizer {

// The text with every rule applied in order; text no rule matches stays as it is. Never fails.
std::string normalize(std::string_view text);

// The reading of a whole number: 10 十, 105 一百零五, 10^8 + 1 一亿零一; 10^16 and beyond digit by digit.
std::string cardinal(std::int64_t value);

// Digits with an optional decimal point: 3.05 三点零五, 3.0 三, 12.50 十二点五.
std::string decimal(std::string_view text);

// Each character whose whole-number value is 0 to 9 (a digit of any script, "²", "①") as its
// digit word, "-" as 负, "." as 点; other characters dropped.
std::string digitString(std::string_view text);

// The number of rules, and the pattern of rule `index` (0-based), for checking they compile.
std::size_t ruleCount();
std::string_view rulePattern(std::size_t index);

} // namespace norvox::MandarinNumberNormalizer
