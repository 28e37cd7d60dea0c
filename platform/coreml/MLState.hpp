#pragma once

#include "platform/coreml/MLFeatureDescription.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform::coreml {

class MLModel;

// The state buffers of a stateful model, made by MLModel::makeState() with every state the
// bundle declares, zero-filled. Every function of a bundle accepts a state made by any of its
// functions, so the functions of a multifunction bundle can share one. Predictions that use a
// state and withMultiArray() hold the state's lock, so they run one at a time per state;
// different states are independent.
class MLState {
public:
    // Runs `body` with the named buffer (its shape, strides and data type as declared).
    // Throws PlatformError (MLModelErrorDomain, parameters) for a name the state does not hold.
    void withMultiArray(const std::string& name, const std::function<void(MLMultiArray&)>& body);

    // The declared states, in bundle order.
    const std::vector<MLFeatureDescription>& descriptions() const { return descriptions_; }

private:
    friend class MLModel;
    using Buffers = std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>>;

    MLState(std::vector<MLFeatureDescription> descriptions, Buffers buffers);
    static std::shared_ptr<MLState> make(const std::vector<MLFeatureDescription>& descriptions);

    std::vector<MLFeatureDescription> descriptions_;
    std::mutex lock_;
    Buffers buffers_; // fixed at construction; the arrays' contents are guarded by lock_
};

} // namespace platform::coreml
