// The session factory of the stateful placement: the store's state pieces, then a session whose
// chunks run on the stateful model.
#include "Norvox/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSession.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsStateChunkGenerator.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsStateSessionSetup.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

namespace norvox::PocketTtsSynthesizer {

// Gathers the state pieces, wraps the model in a chunk generator, and gives that generator to a
// session. The caller gets the session already started and only has to enqueue text.
std::shared_ptr<PocketTtsSession> makeStateSession(const Context& context, const PocketTtsVoiceData& voice,
                                                   const SynthesisOptions& options) {
    const auto& store = requiredStore(context);
    // From here on the values in `setup` are used rather than those in `options`, so generator and
    // session agree on temperature, language and constants.
    auto setup = stateSessionSetup(&store, voice, options.temperature, options.seed, options.language,
                                   options.maxTokensPerChunk);
    // Models, voice data and Mimi parts are moved because the generator alone needs them. The
    // constants are passed without a move, since the session below takes them too.
    auto generator = std::make_unique<PocketTtsStateChunkGenerator>(
        PocketTtsStateGenerator(std::move(setup.stateModels), std::move(setup.voiceData), setup.constants,
                                setup.temperature, setup.language, AppLogger("PocketTtsSession")),
        std::move(setup.mimiModel), std::move(setup.mimiKeys));
    // The seed goes to the session, not to the generator.
    auto session = PocketTtsSession::makeStateful({.constants = setup.constants,
                                                   .mimiState = std::move(setup.mimiState),
                                                   .temperature = setup.temperature,
                                                   .seed = setup.seed,
                                                   .language = setup.language,
                                                   .voiceCachePosition = setup.voiceCachePosition,
                                                   .maxTokensPerChunk = setup.maxTokensPerChunk},
                                                  std::move(generator));
    session->start();
    return session;
}

} // namespace norvox::PocketTtsSynthesizer
