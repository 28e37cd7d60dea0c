#pragma once

#include "platform/coreml/MLModel.hpp"

#include <memory>

namespace norvox {

// The two functions of the stateful PocketTTS model, each loaded as its own model. A plain
// value; the models may serve predictions on any thread.
struct PocketTtsStateModels {
    std::shared_ptr<platform::coreml::MLModel> prefill;  // takes the text and voice prompt
    std::shared_ptr<platform::coreml::MLModel> generate; // one frame per call
};

} // namespace norvox
