/*
 * Adapts a latent generator to the session's chunk interface: each latent it hands over is decoded
 * to samples on the caller's Mimi state and passed to the sink under the same frame index.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsStateChunkGenerator.hpp"

namespace norvox {

PocketTtsStateChunkGenerator::PocketTtsStateChunkGenerator(PocketTtsStateGenerator generator,
                                                           std::shared_ptr<platform::coreml::MLModel> mimiModel,
                                                           PocketTtsMimiKeys mimiKeys)
    : generator_(std::move(generator)), mimiModel_(std::move(mimiModel)), mimiKeys_(std::move(mimiKeys)) {}

PocketTtsSynthesizer::ChunkEnd PocketTtsStateChunkGenerator::generateChunk(const PocketTtsSynthesizer::TextChunk& chunk,
                                                                           std::int64_t chunkIndex, SeededRNG& rng,
                                                                           PocketTtsSynthesizer::MimiState& mimiState,
                                                                           const PocketTtsSynthesizer::FrameSink& emit,
                                                                           const platform::CancellationToken& token) {
    // The callback works on the caller's mimiState by reference, so decoding carries on from the
    // previous chunk. A cancellation that arrives just after the last frame also makes the result
    // cancelled, although every frame was emitted.
    generator_.generateChunk(
        {chunk.text, chunk.isMidSentence, chunkIndex}, rng, token,
        [&](std::span<const float> latent, std::int64_t frameIndex) {
            emit(PocketTtsSynthesizer::runMimiDecoder(latent, mimiState, *mimiModel_, mimiKeys_, token), frameIndex);
        });
    // The generator returns early, without error, only once the token is cancelled.
    return token.isCancelled() ? PocketTtsSynthesizer::ChunkEnd::cancelled : PocketTtsSynthesizer::ChunkEnd::completed;
}

} // namespace norvox
