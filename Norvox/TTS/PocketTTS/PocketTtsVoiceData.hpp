#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsVoiceCacheSnapshot.hpp"

#include <optional>
#include <vector>

namespace norvox {

// A voice: either a shipped key-value cache snapshot (empty prompt) or audio-prompt frames
// (no snapshot). A plain value; not synchronised.
struct PocketTtsVoiceData {
    std::vector<float> audioPrompt; // rows of embeddingDim values; empty for a snapshot voice
    int promptLength = 0;           // frames in audioPrompt
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
};

} // namespace norvox
