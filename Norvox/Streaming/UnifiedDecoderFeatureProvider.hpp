#pragma once

#include "platform/coreml/MLFeatureProvider.hpp"

namespace norvox {

// The inputs of a unified prediction network step: "targets", "target_length", "h_in" and
// "c_in". The models ask only for these names, so the lookup goes by length: seven characters
// give the targets, four the hidden state ("h...") or else the cell state, any other the target
// length. Immutable after construction; any number of threads may read it.
class UnifiedDecoderFeatureProvider final : public platform::coreml::MLFeatureProvider {
public:
    UnifiedDecoderFeatureProvider(platform::coreml::MLFeatureValue hIn, platform::coreml::MLFeatureValue cIn,
                                  platform::coreml::MLFeatureValue targets,
                                  platform::coreml::MLFeatureValue targetLength)
        : hIn_(std::move(hIn)), cIn_(std::move(cIn)), targets_(std::move(targets)),
          targetLength_(std::move(targetLength)) {}

    std::vector<std::string> featureNames() const override { return {"targets", "target_length", "h_in", "c_in"}; }
    std::optional<platform::coreml::MLFeatureValue> featureValue(const std::string& name) const override {
        if (name.size() == 7) return targets_;
        if (name.size() == 4) return name.front() == 'h' ? hIn_ : cIn_;
        return targetLength_;
    }

private:
    platform::coreml::MLFeatureValue hIn_;
    platform::coreml::MLFeatureValue cIn_;
    platform::coreml::MLFeatureValue targets_;
    platform::coreml::MLFeatureValue targetLength_;
};

} // namespace norvox
