#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsVoiceData.hpp"

#include <cstdint>

namespace norvox {

// The PocketTTS synthesis steps that need no model; so far the token budget of a chunk.
// Stateless; thread-safe.
namespace PocketTtsSynthesizer {

// The token budget of one chunk: `requested`, capped so that the voice's cache positions and
// one generated frame fit the 512-position cache. Throws PocketTTSError (processingFailed) for
// a requested budget under 1, a negative position, or a position above 510.
std::int64_t effectiveMaxTokensPerChunk(std::int64_t requested, std::int64_t voiceCachePosition);

// The cache positions the voice fills before text: the largest layer offset of a snapshot (its
// sequence length when it has no layers), else the prompt frames plus one (0 with no prompt).
std::int64_t voiceCachePosition(const PocketTtsVoiceData& voice);

} // namespace PocketTtsSynthesizer
} // namespace norvox
