#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Written ordinals to words ("21st" to "twenty first") and the ordinal reading of a number. Pure.
namespace lextide::tn::en::ordinal {

// The ordinal of a cardinal reading: "one hundred twenty one" to "one hundred twenty first".
std::string cardinal_to_ordinal(std::string_view words);
// "twenty first" for 21, "zeroth" for 0, "minus first" for -1.
std::string number_to_ordinal_words(std::int64_t n);
std::optional<std::string> parse(std::string_view text);

} // namespace lextide::tn::en::ordinal
