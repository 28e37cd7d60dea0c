#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spoken telephone numbers, dotted digit groups, social security numbers and codes of letters
// and numbers: "five five five one two three four" to "555-1234", "one nine two dot one six
// eight dot zero dot one" to "192.168.0.1", "r t x forty ninety" to "RTX 4090". Pure.
namespace lextide::itn::en::telephone {

std::optional<std::string> parse(std::string_view text);
// '0' for "zero", "oh" and "o", '1' to '9' for "one" to "nine".
std::optional<char> word_to_digit(std::string_view word);
bool is_teen_word(std::string_view word);
bool is_tens_word(std::string_view word);
// Letter groups written in capitals: "rtx", "gpu", "hdmi", ...
bool should_uppercase_abbrev(std::string_view group);
// The digits of spoken digit words, with "double" and "triple" repeats and spoken numbers.
std::optional<std::string> parse_digit_sequence_with_double(std::string_view text);
// A telephone number laid out by its length, with a country code after a leading "plus".
std::optional<std::string> parse_phone_number(std::string_view text);

} // namespace lextide::itn::en::telephone
