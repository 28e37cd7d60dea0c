#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvox {

// A pronunciation an SSML phoneme element gives for one word of the text. A plain value.
struct TtsPhoneticOverride {
    std::int64_t wordIndex = 0;            // the word it applies to, counted from 0
    std::vector<std::string> scalarTokens; // the phoneme string, one Unicode scalar per entry
    std::string raw;                       // the phoneme string as written
    std::vector<std::string> tokens{};     // the phoneme string split at spaces (trimmed; one entry when it has none)
    std::string word{};                    // the element's content, spaces and tabs trimmed

    friend bool operator==(const TtsPhoneticOverride&, const TtsPhoneticOverride&) = default;
};

} // namespace norvox
