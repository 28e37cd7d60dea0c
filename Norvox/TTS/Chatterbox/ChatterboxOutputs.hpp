#pragma once

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace norvox {

// Reading named arrays out of a model's outputs for the Chatterbox engines: the array itself
// (ChatterboxError::processingFailed with `missing` when absent or not an array), and its
// values as dense floats checked to hold at least `minimum` of them. Pure functions.
struct ChatterboxOutputs {
    ChatterboxOutputs() = delete;

    static std::shared_ptr<platform::coreml::MLMultiArray> array(const platform::coreml::MLFeatureProvider& outputs,
                                                                 const std::string& name, const std::string& missing);
    // "<stage> output <name> holds <n> values, needs <minimum>" when short.
    static std::vector<float> floats(const platform::coreml::MLMultiArray& array, const std::string& stage,
                                     const std::string& name, std::int64_t minimum);
};

} // namespace norvox
