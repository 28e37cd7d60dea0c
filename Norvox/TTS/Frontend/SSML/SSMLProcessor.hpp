#pragma once

#include "Norvox/TTS/Frontend/SSML/SSMLProcessingResult.hpp"
#include "Norvox/TTS/Frontend/SSML/TtsPhoneticOverride.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// The SSML step of the speech-synthesis text front end: applies the <phoneme>, <sub> and
// <say-as> elements SSMLTagParser finds, from right to left, and leaves every other markup,
// entity and comment as written. Never fails; pure and safe from any thread.
struct SSMLProcessor {
    // The text with its elements replaced (a phoneme element by its content, a sub by its alias,
    // a say-as by its reading) and one override per phoneme element. A text without "<" costs
    // one search and runs no pattern.
    static SSMLProcessingResult process(std::string_view text);
    // The words in front of byte `index` of `text`: runs of letters, numbers, apostrophes and
    // emoji each ended by another character (a word reaching `index` is not counted).
    static std::int64_t countWordsBeforeIndex(std::string_view text, std::size_t index);
    // The phoneme value trimmed of spaces and tabs, split at spaces; one entry when it has none.
    static std::vector<std::string> tokenizePhonemes(std::string_view ph);

    // The phoneme string of a phoneme element split into its Unicode scalars, one per entry.
    static std::vector<std::string> scalarTokens(std::string_view phonemes);
    // Whether one character (a grapheme cluster, as UTF-8) has a scalar with the Emoji or the
    // Emoji_Presentation property; such a character counts as part of a word.
    static bool isEmoji(std::string_view character);
    // Sorts by word index, ascending; overrides of one word keep their order.
    static void sortOverrides(std::vector<TtsPhoneticOverride>& overrides);
};

} // namespace norvox
