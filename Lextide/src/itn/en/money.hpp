#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Spoken money to written amounts: "twenty five dollars" to "$25", "five dollars and five cents"
// to "$5.05", "two point five million dollars" to "$2.5 million", "three billion yen" to
// "¥3 billion". Pure; safe from any thread.
namespace lextide::itn::en::money {

std::optional<std::string> parse(std::string_view text);
// The dollar amount spoken before " dollar(s)": "nine ninety nine" is 999, "fifteen hundred" 1500.
std::optional<std::int64_t> parse_money_number(std::string_view text);
// One digit per spoken digit word ("oh five" to "05"); no words give "".
std::optional<std::string> parse_decimal_digits(std::string_view text);

} // namespace lextide::itn::en::money
