#pragma once

#include "platform/core/Regex.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Rewrites English text for the LuxTTS front end so that it holds words only: typographic
// punctuation becomes ASCII, a fixed list of abbreviations is spelled out, and numbers, money,
// fractions, decimals, percentages and ordinals are written in words. Pure functions over
// patterns compiled once on first use; any thread may call them.
namespace norvox::LuxTtsEnglishNormalizer {

struct Abbreviation {
    platform::Regex pattern; // \b, the abbreviation, \b; case-insensitive
    std::string replacement; // the lower-case word
};

// The three stages in order: punctuation, abbreviations, numbers.
std::string normalize(std::string_view text);
std::string mapPunctuations(std::string_view text);
// The 20 abbreviations, in the order they are applied.
std::span<const Abbreviation> abbreviations();
// Applies every abbreviation of the table in order.
std::string expandAbbreviations(std::string_view text);
// The eight number rules in order.
std::string normalizeNumbers(std::string_view text);

std::string cardinalWords(std::int64_t number);
// The ordinal of cardinal words: "twenty-one" becomes "twenty-first".
std::string ordinalize(std::string_view words);
// The ordinal words of the number that `text` begins with, or `text` unchanged when it does
// not begin with a number that fits 64 bits.
std::string ordinalWords(std::string_view text);

// Every match of `pattern` in `text` (all found on the text as given) replaced by what
// `transform` makes of its capture texts (index 0 the whole match; a group that took no part
// gives the empty string).
std::string replace(const platform::Regex& pattern, std::string_view text,
                    const std::function<std::string(const std::vector<std::string>&)>& transform);

} // namespace norvox::LuxTtsEnglishNormalizer
