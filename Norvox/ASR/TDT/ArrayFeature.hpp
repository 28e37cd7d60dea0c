#pragma once

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <memory>
#include <string>

namespace norvox {

// The array of feature `name`, or null when the provider has no such feature or it is not an array.
inline std::shared_ptr<platform::coreml::MLMultiArray> arrayFeature(const platform::coreml::MLFeatureProvider& provider,
                                                                    const std::string& name) {
    const auto value = provider.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

} // namespace norvox
