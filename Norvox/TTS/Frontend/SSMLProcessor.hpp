#pragma once

#include "Norvox/TTS/Frontend/TtsPhoneticOverride.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// The SSML step of the speech-synthesis text front end. This holds the text tests and list
// conversions it is built from; they are pure and safe from any thread.
struct SSMLProcessor {
    // The phoneme string of a phoneme element split into its Unicode scalars, one per entry.
    static std::vector<std::string> scalarTokens(std::string_view phonemes);
    // Whether one character (a grapheme cluster, as UTF-8) has a scalar with the Emoji or the
    // Emoji_Presentation property; such a character counts as part of a word.
    static bool isEmoji(std::string_view character);
    // Sorts by word index, ascending; overrides of one word keep their order.
    static void sortOverrides(std::vector<TtsPhoneticOverride>& overrides);
};

} // namespace norvox
