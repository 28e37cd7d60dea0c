// The set-up of a plain session: the store's pieces, the voice conditioned once, the session.
#include "Norvox/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSession.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizerLogger.hpp"

namespace norvox::PocketTtsSynthesizer {

// Conditions the voice once and hands the resulting cache to a session, so that later text can
// build on it without feeding the voice again. The stateful placement has no separate step models
// to load here and is passed on to makeStateSession, with the default chunk limit.
std::shared_ptr<PocketTtsSession> makeSession(const Context& context, const PocketTtsVoiceData& voice,
                                              float temperature, std::optional<std::uint64_t> seed,
                                              PocketTtsLanguage language) {
    auto& store = requiredStore(context);
    if (store.placement() == PocketTtsModelPlacement::aneState) {
        return makeStateSession(context, voice,
                                {.temperature = temperature,
                                 .seed = seed,
                                 .maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                                 .language = language});
    }
    auto pipeline = loadStepPipeline(store);
    // These two refer into `pipeline`, so its parts may be moved out only after the prefill has
    // finished with them.
    const auto& conditioning = pipeline.conditioning;
    const auto& constants = *pipeline.constants;
    const auto sessionSeed = seed.value_or(secureSeed());
    // No text: the cache holds the voice alone (and stays empty for a voice of neither kind).
    auto voiceCache = prefillKVCache(
        {.voice = voice,
         .textEmbeddings = {},
         .bosBeforeVoice = constants.bosBeforeVoice ? &*constants.bosBeforeVoice : nullptr,
         .model = *conditioning.condModel,
         .layerKeys = conditioning.condLayerKeys,
         .prefillModel = conditioning.condPrefillModel.get(),
         .prefillLayerKeys = conditioning.condPrefillLayerKeys ? &*conditioning.condPrefillLayerKeys : nullptr,
         .useFastPrefill = conditioning.useCondPrefill},
        platform::CancellationToken::none());
    // Read before the cache is moved into the session. It also throws if the layers disagree, so a
    // broken prefill never reaches a session. A prompt of 125 frames gives 126, because of the
    // leading BOS-before-voice row.
    const auto position = kvCachePosition(voiceCache);
    logger().info("Session voice prefill at position " + std::to_string(position));

    auto session = PocketTtsSession::makePlain(
        {.constants = std::move(pipeline.constants),
         .mimiState = std::move(pipeline.mimiState),
         .temperature = temperature,
         .seed = sessionSeed,
         .language = language,
         .voiceCachePosition = position,
         .maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk},
        {std::move(voiceCache), std::move(pipeline.conditioning), std::move(pipeline.frameModels)});
    // Started only once the session is fully built and held by a shared pointer. Callers receive
    // it already running.
    session->start();
    return session;
}

} // namespace norvox::PocketTtsSynthesizer
