#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Written money to words: "$5" to "five dollars", "$1.01" to "one dollar one cent", "£5.50" to
// "five pounds fifty pence", "$2.5M" to "two point five million dollars", "$15/hr" to "fifteen
// dollars per hour". Pure.
namespace lextide::tn::en::money {

std::optional<std::string> parse(std::string_view text);
// An amount with a British "and": 1,005 is "one thousand and five".
std::string amount_words(std::int64_t n);

} // namespace lextide::tn::en::money
