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

// Throws PocketTTSError::processingFailed on a system older than 15, which lacks the MLState and
// multifunction models the stateful placement runs on: "PocketTTS `.aneState` placement requires
// macOS 15+/iOS 18+", followed by that reason in brackets unless `brief`.
void requireStatePlacementSupport(bool brief = false);

} // namespace norvox
