/*
 * Maps voices to their raw names and file paths and back, with one name table behind both
 * directions.
 */
#include "Norvox/TTS/Supertonic3/Supertonic3Voice.hpp"

#include <algorithm>

namespace norvox {

std::string_view rawValue(Supertonic3Voice voice) {
    // Indexed by the enumerator's value, so the order must match the enum: m1 is 5 and gives "M1".
    static constexpr std::array<std::string_view, 10> names{"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};
    return names[static_cast<std::size_t>(voice)];
}

std::string fileName(Supertonic3Voice voice) { return "voice_styles/" + std::string(rawValue(voice)) + ".json"; }

std::optional<Supertonic3Voice> supertonic3VoiceFromRawValue(std::string_view text) {
    for (const auto voice : allSupertonic3Voices)
        if (rawValue(voice) == text) return voice;
    return std::nullopt;
}

std::optional<Supertonic3Voice> supertonic3VoiceFromName(std::string_view name) {
    std::string upper(name);
    // Only ASCII letters are shifted, whatever the locale: 'm' (109) becomes 'M' (77).
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c);
    });
    return supertonic3VoiceFromRawValue(upper);
}

} // namespace norvox
