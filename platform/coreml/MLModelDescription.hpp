#pragma once

#include "platform/coreml/MLFeatureDescription.hpp"
#include "platform/coreml/MLModelMetadata.hpp"

#include <string>
#include <vector>

namespace platform::coreml {

// The interface of one loaded model function: inputs and outputs in the order the bundle
// declares them, the states of the bundle, its metadata and the names of all its functions.
struct MLModelDescription {
    std::vector<MLFeatureDescription> inputDescriptions;
    std::vector<MLFeatureDescription> outputDescriptions;
    std::vector<MLFeatureDescription> stateDescriptions;
    MLModelMetadata metadata;
    std::vector<std::string> functionNames; // every function of the bundle, in declared order
    std::string defaultFunctionName;

    // The declaration under `name`, or null.
    const MLFeatureDescription* inputDescription(const std::string& name) const;
    const MLFeatureDescription* outputDescription(const std::string& name) const;
    const MLFeatureDescription* stateDescription(const std::string& name) const;
};

} // namespace platform::coreml
