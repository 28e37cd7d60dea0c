#pragma once

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace norvox {

// The small arrays the streaming engines hand to their models and take from their outputs. Stateless; safe from
// any thread.
struct FeatureArrays {
    FeatureArrays() = delete;

    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    // A new int32 array of `shape` holding `value` in its first element.
    static Array int32Holding(platform::coreml::MLMultiArray::Shape shape, std::int64_t value);
    // The output `name` as an array, or null when it is missing or not an array.
    static Array outputArray(const platform::coreml::MLFeatureProvider& output, const std::string& name);
};

} // namespace norvox
