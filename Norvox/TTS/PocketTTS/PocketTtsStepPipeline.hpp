#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsConditioningModels.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsFrameModels.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsMimiState.hpp"

#include <memory>

namespace norvox::PocketTtsSynthesizer {

// Everything a synthesis or session of the placements with separate step models runs on, as
// taken from the model store: the constants, the conditioning and frame models, and the Mimi
// decoder's starting state. A plain value; the constants and models are shared with the store.
struct StepPipeline {
    std::shared_ptr<const PocketTtsConstantsBundle> constants; // never null
    ConditioningModels conditioning;
    FrameModels frameModels;
    MimiState mimiState;
};

} // namespace norvox::PocketTtsSynthesizer
