#pragma once

#include "Norvox/TTS/Frontend/SSML/TtsPhoneticOverride.hpp"

#include <string>
#include <vector>

namespace norvox {

// What SSML processing gives: the plain text and the overrides of its phoneme elements, in
// ascending word index (equal indices keep their order: the element further right first).
struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;

    bool operator==(const SSMLProcessingResult&) const = default;
};

} // namespace norvox
