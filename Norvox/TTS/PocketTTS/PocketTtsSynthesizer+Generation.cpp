// The frame loop of one conditioned chunk, shared by whole-text synthesis and sessions.
#include "Norvox/TTS/PocketTTS/PocketTtsChunkStopRule.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

namespace norvox::PocketTtsSynthesizer {

ChunkEnd generateChunkFrames(KVCacheState& cache, const NormalizedText& text, const FrameModels& models,
                             float temperature, SeededRNG& rng, MimiState& mimi,
                             const std::function<void(std::int64_t)>& onEos, const FrameSink& emit,
                             const platform::CancellationToken& token) {
    ChunkStopRule rule(kvCachePosition(cache), text.text, text.framesAfterEos);
    // A split-cache step takes no BOS input, so the BOS embedding is its first sequence.
    auto sequence = models.flowlmKeys.vCacheKeys ? createSequenceFromLatent(models.bosEmbedding) : createNaNSequence();
    for (std::int64_t step = 0; step < rule.budget(); ++step) {
        if (token.isCancelled()) return ChunkEnd::cancelled;
        const auto result = runFlowLMStep(sequence, models.bosEmb, cache, *models.step, models.flowlmKeys, token);
        if (rule.recordEos(step, result.eosLogit)) onEos(step);
        if (rule.tailDone(step)) break;
        const auto latent = flowDecode(*result.transformerOut, temperature, *models.flow, rng, token);
        emit(runMimiDecoder(latent, mimi, *models.mimi, models.mimiKeys, token), step);
        sequence = createSequenceFromLatent(latent);
    }
    if (token.isCancelled()) return ChunkEnd::cancelled;
    rule.checkExhaustion();
    return ChunkEnd::completed;
}

} // namespace norvox::PocketTtsSynthesizer
