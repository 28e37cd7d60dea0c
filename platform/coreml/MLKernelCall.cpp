/*
 * Carries one prediction's data to a kernel: the inputs it owns, plus plain pointers to the
 * description and state buffers, both of which must outlive the call.
 */
#include "platform/coreml/MLKernelCall.hpp"

#include "platform/coreml/MLModelError.hpp"

namespace platform::coreml {

MLKernelCall::MLKernelCall(const MLModelDescription& description, Inputs inputs, StateBuffers stateBuffers)
    : description_(&description), inputs_(std::move(inputs)), stateBuffers_(std::move(stateBuffers)) {}

const MLFeatureValue* MLKernelCall::input(const std::string& name) const {
    auto it = inputs_.find(name);
    return it == inputs_.end() ? nullptr : &it->second;
}

// Values share their arrays, so this can be the very array the caller passed in; writing to it
// would be visible there.
MLMultiArray& MLKernelCall::inputArray(const std::string& name) const {
    const auto* value = input(name);
    if (!value || !value->multiArrayValue()) {
        throw makeMLModelError(MLModelErrorCode::featureType, "Input " + name + " is not a multi-array.");
    }
    return *value->multiArrayValue();
}

// A kernel updates the state by writing through this reference, since the call only borrows the
// buffer.
MLMultiArray& MLKernelCall::stateBuffer(const std::string& name) const {
    auto it = stateBuffers_.find(name);
    if (it == stateBuffers_.end()) {
        throw makeMLModelError(MLModelErrorCode::parameters, "The prediction has no state buffer named " + name + ".");
    }
    return *it->second;
}

} // namespace platform::coreml
