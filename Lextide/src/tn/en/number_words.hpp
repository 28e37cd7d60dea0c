#pragma once

#include "Lextide/src/lib/checked.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The makers of spoken numbers for every written-to-spoken rule: lower-case words separated by
// one space, no hyphens, no commas. Pure functions over static tables.
namespace lextide::tn::en {

// The digit word ("zero" to "nine") of each ASCII digit of the text, other characters skipped.
std::vector<std::string_view> digit_words(std::string_view text);
// digit_words joined by spaces: "12-34" reads "one two three four"; no digits give "".
std::string spell_digits(std::string_view text);
// One group from 0 to 1999 ("one hundred five", "twelve hundred thirty four"; 0 gives "").
std::string chunk_to_words(std::uint32_t n);
// A plain reading without "and": 101 is "one hundred one".
std::string number_to_words(std::int64_t n);
// A reading with "and" in the last group: 105 is "one hundred and five". From 2 × 10^21 on the
// group before "quintillion" reaches 2000 and has no reading: nothing.
std::optional<std::string> number_to_words_and(UInt128 n);

} // namespace lextide::tn::en
