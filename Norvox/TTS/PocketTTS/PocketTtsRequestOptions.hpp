#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <cstdint>

namespace norvox {

// How one request to the PocketTTS manager generates; the manager adds its language and
// fresh noise. A plain value.
struct PocketTtsRequestOptions {
    float temperature = PocketTtsConstants::temperature;                    // flow-decoder noise scale
    std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk; // token limit of one chunk
};

} // namespace norvox
