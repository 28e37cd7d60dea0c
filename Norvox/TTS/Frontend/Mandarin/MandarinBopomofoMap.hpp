#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

// One pinyin syllable to the phoneme text of the Kokoro Mandarin model: a bopomofo letter for the
// initial, a bopomofo letter or a Han character the vocabulary uses as one token for the final,
// "ㄦ" for r-colouring and the tone digit. Pure functions over constant tables; any thread.
namespace norvox::MandarinBopomofoMap {

// The 21 pinyin initials to their letters (U+3105 ... U+3119).
const std::unordered_map<std::string, std::string>& initialMap();
// The 38 finals in lookup spelling (ü as "v", zero-initial syllables respelled) to their text.
const std::unordered_map<std::string, std::string>& finalMap();
// The 15 punctuation characters that pass to the model unchanged.
const std::unordered_set<std::string>& allowedPunctuation();

// The phoneme text of a toneless base (lower-case letters, ü as "v"); a tone 1-5 appends its
// digit, any other tone nothing. Nothing for an empty base or a final the map lacks.
std::optional<std::string> encode(std::string_view syllable, std::int32_t tone, bool erhua);

} // namespace norvox::MandarinBopomofoMap
