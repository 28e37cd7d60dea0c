#include "Norvox/TTS/Frontend/SSMLProcessor.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>

namespace norvox {

std::vector<std::string> SSMLProcessor::scalarTokens(std::string_view phonemes) {
    std::vector<std::string> tokens;
    for (const auto scalar : platform::unicode::codePoints(phonemes))
        tokens.push_back(platform::unicode::fromCodePoints({scalar}));
    return tokens;
}

bool SSMLProcessor::isEmoji(std::string_view character) {
    for (std::size_t offset = 0; offset < character.size();) {
        const auto scalar = platform::unicode::nextCodePoint(character, offset);
        if (platform::unicode::hasEmojiPresentation(scalar) || platform::unicode::hasEmojiProperty(scalar)) return true;
    }
    return false;
}

void SSMLProcessor::sortOverrides(std::vector<TtsPhoneticOverride>& overrides) {
    std::stable_sort(overrides.begin(), overrides.end(),
                     [](const auto& a, const auto& b) { return a.wordIndex < b.wordIndex; });
}

} // namespace norvox
