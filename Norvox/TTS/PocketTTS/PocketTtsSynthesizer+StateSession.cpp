// The session factory of the stateful placement, which is not built yet: every synthesis and
// session on that placement fails here.
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSession.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

namespace norvox::PocketTtsSynthesizer {

std::shared_ptr<PocketTtsSession> makeStateSession(const Context& context, const PocketTtsVoiceData& /*voice*/,
                                                   const SynthesisOptions& /*options*/) {
    requiredStore(context);
    throw PocketTTSError::processingFailed("PocketTTS stateful path is not built");
}

} // namespace norvox::PocketTtsSynthesizer
