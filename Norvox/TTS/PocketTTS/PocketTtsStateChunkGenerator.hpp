#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsMimiKeys.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsStateGenerator.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsStatefulChunkGenerator.hpp"
#include "platform/coreml/MLModel.hpp"

#include <memory>

namespace norvox {

// The chunks of a session on the stateful placement: a PocketTtsStateGenerator produces each
// frame's latent and the Mimi decoder turns it into audio on the session's Mimi state.
// Thread safety: one caller at a time (the session's generation thread).
class PocketTtsStateChunkGenerator : public PocketTtsStatefulChunkGenerator {
public:
    // `mimiModel` is shared with the store.
    PocketTtsStateChunkGenerator(PocketTtsStateGenerator generator,
                                 std::shared_ptr<platform::coreml::MLModel> mimiModel, PocketTtsMimiKeys mimiKeys);

    PocketTtsSynthesizer::ChunkEnd generateChunk(const PocketTtsSynthesizer::TextChunk& chunk, std::int64_t chunkIndex,
                                                 SeededRNG& rng, PocketTtsSynthesizer::MimiState& mimiState,
                                                 const PocketTtsSynthesizer::FrameSink& emit,
                                                 const platform::CancellationToken& token) override;

private:
    PocketTtsStateGenerator generator_;
    std::shared_ptr<platform::coreml::MLModel> mimiModel_;
    PocketTtsMimiKeys mimiKeys_;
};

} // namespace norvox
