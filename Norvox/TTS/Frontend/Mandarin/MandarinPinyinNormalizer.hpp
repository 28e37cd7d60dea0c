#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// One pinyin syllable as text to a Syllable: the tone-mark form of the dictionary's readings
// (zhōng) and the tone-digit form of user lexicon entries (hao3). Pure functions over one
// constant table; any thread.
namespace norvox::MandarinPinyinNormalizer {

// The unit the Mandarin front end passes between its steps.
struct Syllable {
    std::string base;           // letters without tone; ü written "v"
    std::int32_t tone = 5;      // 1 ... 4, 5 for the neutral tone
    bool erhua = false;         // r-coloured (set by the pipeline and the erhua merge)
    bool isErhuaSuffix = false; // a 儿 to merge into the syllable before it (set by the pipeline)
    bool operator==(const Syllable&) const = default;
};

// Each tone-marked vowel (compared under canonical equivalence) becomes its letter and sets the
// tone; the last mark wins, no mark is tone 5, and every other character passes unchanged.
Syllable normalize(std::string_view text);

// Letters a-z or ü (any case) followed by one digit 1-5; nothing for anything else.
std::optional<Syllable> parseDigitForm(std::string_view text);

} // namespace norvox::MandarinPinyinNormalizer
