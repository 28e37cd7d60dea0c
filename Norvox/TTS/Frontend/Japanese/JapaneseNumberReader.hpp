#pragma once

#include <string>
#include <string_view>

// The Japanese reading in hiragana of a run of decimal digits, for the Japanese front end:
// 1000 せん, 11000 いちまんいっせん; groups of four digits take まん (10^4) and おく (10^8).
// Commas are ignored, leading zeros dropped down to one, and ten or more digits are read one
// by one. Pure functions over one constant table; any thread may call them.
namespace norvox::JapaneseNumberReader {

// The reading with no spaces; a character the table lacks reads as nothing. Never fails.
std::string hiragana(std::string_view digits);

} // namespace norvox::JapaneseNumberReader
