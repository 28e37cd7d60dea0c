/*
 * Forwards its arguments to the model's own prediction call and keeps no state, so concurrent
 * calls share nothing here.
 */
#include "Norvox/Foundation/MLArray/MLModel+Compat.hpp"

namespace norvox {

std::shared_ptr<const platform::coreml::MLFeatureProvider>
compatPrediction(const platform::coreml::MLModel& model, const platform::coreml::MLFeatureProvider& input,
                 const platform::coreml::MLPredictionOptions& options, const platform::CancellationToken& token) {
    return model.prediction(input, options, token);
}

} // namespace norvox
