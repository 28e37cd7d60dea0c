#pragma once

#include "platform/coreml/MLComputeUnits.hpp"

#include <memory>
#include <optional>
#include <string>

namespace platform::coreml {

// Settings a model is loaded with. A reference type with identity: callers share it through
// std::shared_ptr and compare objects by address; a loaded model keeps a copy of the settings
// it was loaded with (MLModel::configuration()). Not guarded: set it up before sharing it.
class MLModelConfiguration {
public:
    MLModelConfiguration() = default;

    MLComputeUnits computeUnits() const { return computeUnits_; }
    void setComputeUnits(MLComputeUnits units) { computeUnits_ = units; }
    bool allowLowPrecisionAccumulationOnGPU() const { return allowLowPrecisionAccumulationOnGPU_; }
    void setAllowLowPrecisionAccumulationOnGPU(bool allow) { allowLowPrecisionAccumulationOnGPU_ = allow; }
    // The function of a multifunction bundle to load; none for the bundle's default function.
    const std::optional<std::string>& functionName() const { return functionName_; }
    void setFunctionName(std::optional<std::string> name) { functionName_ = std::move(name); }

    // A new object with the same settings.
    std::shared_ptr<MLModelConfiguration> copy() const { return std::make_shared<MLModelConfiguration>(*this); }
    bool hasSameSettings(const MLModelConfiguration& other) const {
        return computeUnits_ == other.computeUnits_ &&
               allowLowPrecisionAccumulationOnGPU_ == other.allowLowPrecisionAccumulationOnGPU_ &&
               functionName_ == other.functionName_;
    }

private:
    MLComputeUnits computeUnits_ = MLComputeUnits::all; // the platform's default
    bool allowLowPrecisionAccumulationOnGPU_ = false;   // full-precision accumulation by default
    std::optional<std::string> functionName_;           // none: the default function
};

} // namespace platform::coreml
