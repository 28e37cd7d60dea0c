#pragma once

#include <optional>
#include <string>
#include <vector>

namespace norvox {

// What SenseVoice recognised: the text without its tags, the language tag and every tag.
struct SenseVoiceTranscription {
    std::string text;
    std::optional<std::string> language; // the first known language tag, else the first tag
    std::vector<std::string> tags;       // the contents of every "<|...|>", in order

    friend bool operator==(const SenseVoiceTranscription&, const SenseVoiceTranscription&) = default;
};

} // namespace norvox
