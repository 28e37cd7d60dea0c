#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsMimiKeys.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsMimiState.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsStateModels.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsVoiceData.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace norvox {

class PocketTtsModelStore;

// Everything a state session is built from, taken from the model store and checked: the
// stateful model's functions, the voice, the constants, the Mimi decoder with its starting
// state, the resolved seed and the chunk token budget left by the voice. A plain value.
struct PocketTtsStateSessionSetup {
    PocketTtsStateModels stateModels;
    PocketTtsVoiceData voiceData;
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    std::shared_ptr<platform::coreml::MLModel> mimiModel;
    PocketTtsMimiKeys mimiKeys;
    PocketTtsSynthesizer::MimiState mimiState;
    std::shared_ptr<platform::coreml::MLMultiArray> bosEmb; // the [32] BOS embedding array
    float temperature = 0;                                  // flow-decoding temperature
    std::uint64_t seed = 0;                                 // of the session's noise generator
    PocketTtsLanguage language = PocketTtsLanguage::english;
    std::int64_t voiceCachePosition = 0; // positions the voice will fill
    std::int64_t maxTokensPerChunk = 0;  // token budget of one chunk after the voice
};

namespace PocketTtsSynthesizer {

// The state-session factory up to the session itself; no model is called. Fails, in this
// order, with PocketTTSError: processingFailed "PocketTtsSynthesizer requires a model store
// context." without a store, processingFailed on a system older than 15, modelNotFound for the
// first missing store piece (constants, state models, Mimi decoder, its keys, the pack folder);
// then errors of the Mimi starting state (read through the store's file system), the BOS array
// and the chunk budget pass through. An absent seed is drawn from the system's secure random source.
PocketTtsStateSessionSetup stateSessionSetup(const PocketTtsModelStore* store, PocketTtsVoiceData voiceData,
                                             float temperature, std::optional<std::uint64_t> seed,
                                             PocketTtsLanguage language, std::int64_t maxTokensPerChunk);

} // namespace PocketTtsSynthesizer
} // namespace norvox
