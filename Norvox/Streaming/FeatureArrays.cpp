/*
 * Builds int32 inputs for a model call and picks arrays out of its outputs by name, without any
 * shared state.
 */
#include "Norvox/Streaming/FeatureArrays.hpp"

#include <utility>

namespace norvox {

FeatureArrays::Array FeatureArrays::int32Holding(platform::coreml::MLMultiArray::Shape shape, std::int64_t value) {
    auto array = std::make_shared<platform::coreml::MLMultiArray>(std::move(shape),
                                                                  platform::coreml::MLMultiArrayDataType::int32);
    // The setter is given a double, which holds every int32 value exactly.
    array->setValue(0, static_cast<double>(value));
    return array;
}

FeatureArrays::Array FeatureArrays::outputArray(const platform::coreml::MLFeatureProvider& output,
                                                const std::string& name) {
    const auto value = output.featureValue(name);
    // A missing output is caught before the dereference.
    return value ? value->multiArrayValue() : nullptr;
}

} // namespace norvox
