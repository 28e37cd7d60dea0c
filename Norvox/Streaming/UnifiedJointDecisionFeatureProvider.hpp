#pragma once

#include "platform/coreml/MLFeatureProvider.hpp"

namespace norvox {

// The inputs of a unified joint decision: "encoder_step" and "decoder_step". The models ask
// only for these names, so the lookup goes by the first character: "e" gives the encoder step,
// anything else the decoder step. Immutable after construction; any number of threads may read it.
class UnifiedJointDecisionFeatureProvider final : public platform::coreml::MLFeatureProvider {
public:
    UnifiedJointDecisionFeatureProvider(platform::coreml::MLFeatureValue encoderStep,
                                        platform::coreml::MLFeatureValue decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

    std::vector<std::string> featureNames() const override { return {"encoder_step", "decoder_step"}; }
    std::optional<platform::coreml::MLFeatureValue> featureValue(const std::string& name) const override {
        return !name.empty() && name.front() == 'e' ? encoderStep_ : decoderStep_;
    }

private:
    platform::coreml::MLFeatureValue encoderStep_;
    platform::coreml::MLFeatureValue decoderStep_;
};

} // namespace norvox
