/*
 * Maps a backend value to the adapter that serves it and returns that adapter as an owned
 * TtsEngine. Construction is the only step taken here; the caller still has to call initialize()
 * on the result.
 */
#include "Norvox/TTS/Engines/TtsEngineFactory.hpp"

#include "Norvox/TTS/Engines/ChatterboxEngineAdapter.hpp"
#include "Norvox/TTS/Engines/ChatterboxNanoEngineAdapter.hpp"
#include "Norvox/TTS/Engines/KokoroAneEngineAdapter.hpp"
#include "Norvox/TTS/Engines/LuxTtsEngineAdapter.hpp"
#include "Norvox/TTS/Engines/MorvelleEngineAdapter.hpp"
#include "Norvox/TTS/Engines/NeuTtsEngineAdapter.hpp"
#include "Norvox/TTS/Engines/PocketTtsEngineAdapter.hpp"
#include "Norvox/TTS/Engines/StyleTTS2EngineAdapter.hpp"
#include "Norvox/TTS/Engines/Supertonic3EngineAdapter.hpp"
#include "Norvox/TTS/Engines/TessaryEngineAdapter.hpp"

#include <stdexcept>

namespace norvox {

// `options` is only borrowed during the call. An adapter that needs it later must keep its own
// copy, as Supertonic3EngineAdapter does.
std::unique_ptr<TtsEngine> makeTtsEngine(TtsBackend backend, const TtsEngineOptions& options) {
    // There is no default case, so a compiler with switch warnings on can point out an enumerator
    // without a case.
    switch (backend) {
    case TtsBackend::pocketTts: return std::make_unique<PocketTtsEngineAdapter>(options);
    case TtsBackend::kokoroAne: return std::make_unique<KokoroAneEngineAdapter>(options);
    case TtsBackend::styletts2: return std::make_unique<StyleTTS2EngineAdapter>(options);
    case TtsBackend::supertonic3: return std::make_unique<Supertonic3EngineAdapter>(options);
    case TtsBackend::luxtts: return std::make_unique<LuxTtsEngineAdapter>(options);
    case TtsBackend::neuTts: return std::make_unique<NeuTtsEngineAdapter>(options);
    case TtsBackend::tessary: return std::make_unique<TessaryEngineAdapter>(options);
    case TtsBackend::chatterbox: return std::make_unique<ChatterboxEngineAdapter>(options);
    case TtsBackend::chatterboxNano: return std::make_unique<ChatterboxNanoEngineAdapter>(options);
    case TtsBackend::morvelle: return std::make_unique<MorvelleEngineAdapter>(options);
    }
    // Reached only by a value that no case names, such as an integer cast to the enum.
    throw std::invalid_argument("No speech-synthesis engine for this backend");
}

} // namespace norvox
