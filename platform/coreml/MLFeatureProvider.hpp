#pragma once

#include "platform/coreml/MLFeatureValue.hpp"

#include <optional>
#include <string>
#include <vector>

namespace platform::coreml {

// A set of named feature values: what a model takes as input and gives as output.
// Implementations say in their comment which order featureNames() follows and whether they
// may be read from several threads (the runtime's own providers are immutable and may).
class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    // Each name once.
    virtual std::vector<std::string> featureNames() const = 0;
    // The value under `name`, or none.
    virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;
};

} // namespace platform::coreml
