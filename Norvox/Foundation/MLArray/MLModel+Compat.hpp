#pragma once

#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLModel.hpp"

#include <memory>

namespace norvox {

// The package's one entry for an asynchronous prediction: the model's cancellable prediction,
// whose error (or CancellationError) is passed on unchanged.
std::shared_ptr<const platform::coreml::MLFeatureProvider>
compatPrediction(const platform::coreml::MLModel& model, const platform::coreml::MLFeatureProvider& input,
                 const platform::coreml::MLPredictionOptions& options = {},
                 const platform::CancellationToken& token = platform::CancellationToken::none());

} // namespace norvox
