/*
 * Checks names against the fixed speaker and emotion tables by exact comparison and builds sample
 * paths; speakerFile formats names outside the table too.
 */
#include "Norvox/TTS/NeuTTS/NeuTtsConstants.hpp"

#include <algorithm>

namespace norvox {

bool NeuTtsConstants::isSpeaker(std::string_view name) { return std::ranges::find(speakers, name) != speakers.end(); }
bool NeuTtsConstants::isEmotion(std::string_view name) { return std::ranges::find(emotions, name) != emotions.end(); }
std::string NeuTtsConstants::speakerFile(std::string_view speaker) {
    return "samples/" + std::string(speaker) + ".json";
}

} // namespace norvox
