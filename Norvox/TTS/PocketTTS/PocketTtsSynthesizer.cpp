/*
 * Works out how many tokens a chunk may hold once the voice has taken its share of the cache. One
 * function measures that share, the other checks it and caps the requested budget with it, so the
 * measuring comes first. Neither keeps any state.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <algorithm>
#include <string>

namespace norvox::PocketTtsSynthesizer {

std::int64_t effectiveMaxTokensPerChunk(std::int64_t requested, std::int64_t voiceCachePosition) {
    constexpr std::int64_t capacity = PocketTtsConstants::kvCacheMaxLen;
    if (requested < 1) throw PocketTTSError::processingFailed("PocketTTS maxTokensPerChunk must be greater than zero");
    if (voiceCachePosition < 0) {
        throw PocketTTSError::processingFailed("PocketTTS voice cache position cannot be negative");
    }
    // A position of 510 still passes and leaves 512 - 1 - 510 = 1 token, so the result is never
    // below 1.
    if (voiceCachePosition > capacity - 2) {
        throw PocketTTSError::processingFailed("PocketTTS voice conditioning uses " +
                                               std::to_string(voiceCachePosition) + " of " + std::to_string(capacity) +
                                               " cache positions, leaving too little room for generation");
    }
    // With the voice at 200, a request of 400 is cut to 311.
    return std::min(requested, capacity - 1 - voiceCachePosition);
}

std::int64_t voiceCachePosition(const PocketTtsVoiceData& voice) {
    if (voice.cacheSnapshot) {
        const auto& layers = voice.cacheSnapshot->layers;
        if (layers.empty()) return voice.cacheSnapshot->cacheSeqLen;
        // Layers may report different offsets; the fullest one decides.
        return std::max_element(layers.begin(), layers.end(),
                                [](const auto& a, const auto& b) { return a.offset < b.offset; })
            ->offset;
    }
    // The extra position is the BOS row before the voice: 125 prompt frames give 126.
    return voice.promptLength <= 0 ? 0 : std::int64_t{voice.promptLength} + 1;
}

} // namespace norvox::PocketTtsSynthesizer
