#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsMimiState.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsTextChunk.hpp"
#include "Norvox/TTS/PocketTTS/SeededRNG.hpp"

#include <cstdint>

namespace norvox {

// How a session on the stateful placement generates one chunk: the stateful model keeps the
// cache as its own state, so the session hands each chunk to this object instead of running
// the plain conditioning and frame loop. The session owns it and calls it from its generation
// thread only, one chunk at a time; the noise generator and the Mimi state are the session's
// and carry over from chunk to chunk.
class PocketTtsStatefulChunkGenerator {
public:
    virtual ~PocketTtsStatefulChunkGenerator() = default;

    // Generates chunk `chunkIndex` of a piece into `emit` (samples and step, from 0), with the
    // stop rule of every chunk (PocketTtsSynthesizer::ChunkStopRule). Returns `cancelled`,
    // with no error, once `token` is cancelled at a step or after the loop; other failures
    // are thrown and end the session.
    virtual PocketTtsSynthesizer::ChunkEnd generateChunk(const PocketTtsSynthesizer::TextChunk& chunk,
                                                         std::int64_t chunkIndex, SeededRNG& rng,
                                                         PocketTtsSynthesizer::MimiState& mimiState,
                                                         const PocketTtsSynthesizer::FrameSink& emit,
                                                         const platform::CancellationToken& token) = 0;
};

} // namespace norvox
