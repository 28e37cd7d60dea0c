#pragma once

#include "platform/core/PlatformError.hpp"

#include <string>

namespace platform::coreml {

// Domain of every failure of the model runtime, with the codes below. None of them is a
// cancellation (cancelled calls throw platform::CancellationError) and none is a network
// fault, so callers that repair a model cache treat them as "the bundle is bad".
inline constexpr const char* MLModelErrorDomain = "com.apple.CoreML";

enum class MLModelErrorCode : int {
    generic = 0,     // arrays refused, allocation failures, kind failures without a code of their own
    featureType = 1, // a feature is missing, of the wrong type, shape or data type
    io = 3,          // a bundle or package that is missing, unreadable or malformed
    customModel = 5, // the kind that runs a model failed to load or to predict
    parameters = 7,  // prediction options or states that do not fit the model
};

// A PlatformError in MLModelErrorDomain whose description is `description`.
PlatformError makeMLModelError(MLModelErrorCode code, const std::string& description);

} // namespace platform::coreml
