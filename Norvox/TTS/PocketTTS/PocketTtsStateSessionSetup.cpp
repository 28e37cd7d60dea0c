/*
 * Gathers the parts of a state session from the model store into one value, without running a
 * model. The cheap checks on store and system come first, then the store's pieces, then the values
 * derived from them, so a failure surfaces before later work is done.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsStateSessionSetup.hpp"

#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

namespace norvox::PocketTtsSynthesizer {

PocketTtsStateSessionSetup stateSessionSetup(const PocketTtsModelStore* store, PocketTtsVoiceData voiceData,
                                             float temperature, std::optional<std::uint64_t> seed,
                                             PocketTtsLanguage language, std::int64_t maxTokensPerChunk) {
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    requireStatePlacementSupport();
    auto constants = store->constants();
    auto stateModels = store->stateModels();
    auto mimiModel = store->mimiDecoder();
    auto mimiKeys = store->mimiDecoderKeys();
    const auto packFolder = store->repoDir();

    auto mimiState = loadMimiInitialState(store->files(), packFolder, mimiKeys);
    auto bosEmb = createBosEmbedding(constants->bosEmbedding);
    // Read here because voiceData is moved away in the return below; the position also goes into
    // the chunk budget.
    const auto voicePosition = voiceCachePosition(voiceData);
    const auto tokens = effectiveMaxTokensPerChunk(maxTokensPerChunk, voicePosition);
    // The values follow the field order of the struct. A given seed of 0 is kept, since only an
    // absent one is replaced.
    return {std::move(stateModels),
            std::move(voiceData),
            std::move(constants),
            std::move(mimiModel),
            std::move(mimiKeys),
            std::move(mimiState),
            std::move(bosEmb),
            temperature,
            seed ? *seed : secureSeed(),
            language,
            voicePosition,
            tokens};
}

} // namespace norvox::PocketTtsSynthesizer
