#pragma once

#include <optional>
#include <string>
#include <string_view>

// Reads the content of a say-as element as English words for a grapheme-to-phoneme front end:
// "12/25/2024" as a date reads "December twenty-fifth twenty twenty-four", "3:05" as a time
// "three oh five". Words are lower case apart from month names, one space apart. Content a
// reading cannot use comes back as it was (trimmed of spaces and tabs, or untouched for
// "year" and unknown interpret-as values). Never fails; free of mutable state, so any number
// of threads may call it.
namespace norvox::SayAsInterpreter {

// `interpretAs` is matched lower-cased and trimmed: "characters" or "spell-out", "cardinal" or
// "number", "ordinal", "year", "digits", "date" (with `format`: "mdy" when none, also "dmy",
// "ymd", "md", "dm", "y", "m", "d"), "time" (clock times and durations), "telephone", "fraction".
std::string interpret(std::string_view content, std::string_view interpretAs,
                      std::optional<std::string_view> format = std::nullopt);

} // namespace norvox::SayAsInterpreter
