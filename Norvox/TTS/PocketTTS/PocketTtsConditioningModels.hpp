#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsLayerKeys.hpp"
#include "platform/coreml/MLModel.hpp"

#include <memory>
#include <optional>

namespace norvox::PocketTtsSynthesizer {

// The models that condition the flow-LM cache on voice and text: the per-token cond_step model
// and, when `useCondPrefill`, the windowed cond_prefill model with its keys. Shared with the
// model store; the models may serve predictions on any thread.
struct ConditioningModels {
    std::shared_ptr<platform::coreml::MLModel> condModel;
    std::shared_ptr<platform::coreml::MLModel> condPrefillModel; // the cond_step model again without a prefill model
    bool useCondPrefill = false;
    PocketTtsLayerKeys condLayerKeys;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
};

} // namespace norvox::PocketTtsSynthesizer
