#pragma once

#include "Lextide/src/lib/checked.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Spoken English cardinal numbers: the number reader of every spoken-to-written rule and the
// cardinal rule of the drivers. Pure functions over tables built once; safe from any thread.
namespace lextide::itn::en::cardinal {

// The standard reading: "one hundred and five" is 105, "one two three" is 123.
std::optional<Int128> words_to_number(std::string_view text);
// The standard reading as a signed 64-bit number; nothing when it does not fit.
std::optional<std::int64_t> words_to_int64(std::string_view text);
// The group-wise reading of aviation numbers: "one twenty" is 120, "nineteen eighty four" 1984.
std::optional<Int128> words_to_number_aviation(std::string_view text);
// Lower-case number words read by their grammar (ones, tens, hundred, scales).
std::optional<Int128> grammatical_words_to_number(const std::vector<std::string_view>& words);
// '0' for "o", "oh" and "zero", '1' to '9' for "one" to "nine".
std::optional<char> single_digit_char(std::string_view word);

// Value of a word of the ONES table (0 to 19) or of the TENS table (20 to 90).
std::optional<std::int64_t> ones_value(std::string_view word);
std::optional<std::int64_t> tens_value(std::string_view word);

// Removes a leading "minus " or "negative " from lower-cased text; whether there was one.
bool strip_spoken_sign(std::string_view& text);

using Reader = std::optional<Int128> (*)(std::string_view text);
// The cardinal rule: the number in plain decimal, "-" for a leading "minus" or "negative".
std::optional<std::string> parse_with_reading(std::string_view text, Reader reader);

} // namespace lextide::itn::en::cardinal
