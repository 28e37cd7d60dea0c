#pragma once

#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLModelDescription.hpp"

#include <map>
#include <string>

namespace platform::coreml {

// What a kind's kernel sees of one prediction: the model description, the inputs (checked
// against their declarations: every required input is present with its declared type, data
// type and shape; undeclared features are not passed on) and, for a stateful call, the state
// buffers, which the caller's state lock guards for the duration of the call.
class MLKernelCall {
public:
    using Inputs = std::map<std::string, MLFeatureValue>;
    using StateBuffers = std::map<std::string, MLMultiArray*>;

    MLKernelCall(const MLModelDescription& description, Inputs inputs, StateBuffers stateBuffers = {});

    const MLModelDescription& description() const { return *description_; }
    const Inputs& inputs() const { return inputs_; }
    // The input under `name`, or null (an optional input left out).
    const MLFeatureValue* input(const std::string& name) const;
    // The array of input `name`; throws PlatformError (featureType) when it is absent or not an array.
    MLMultiArray& inputArray(const std::string& name) const;

    bool hasState() const { return !stateBuffers_.empty(); }
    // The state buffer `name`; throws PlatformError (parameters) when the call has no such buffer.
    MLMultiArray& stateBuffer(const std::string& name) const;

private:
    const MLModelDescription* description_;
    Inputs inputs_;
    StateBuffers stateBuffers_;
};

} // namespace platform::coreml
