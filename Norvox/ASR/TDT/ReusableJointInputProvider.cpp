/*
 * Answers the joint model's requests for its two inputs by name, from arrays shared with the code
 * that fills them. Both buffers must hold the current step before a prediction starts.
 */
#include "Norvox/ASR/TDT/ReusableJointInputProvider.hpp"

namespace norvox {

ReusableJointInputProvider::ReusableJointInputProvider(std::shared_ptr<platform::coreml::MLMultiArray> encoderStep,
                                                       std::shared_ptr<platform::coreml::MLMultiArray> decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::vector<std::string> ReusableJointInputProvider::featureNames() const { return {"decoder_step", "encoder_step"}; }

std::optional<platform::coreml::MLFeatureValue>
ReusableJointInputProvider::featureValue(const std::string& name) const {
    // These names must agree with featureNames(); any other name gets no value.
    if (name == "encoder_step") return platform::coreml::MLFeatureValue(encoderStep_);
    if (name == "decoder_step") return platform::coreml::MLFeatureValue(decoderStep_);
    return std::nullopt;
}

} // namespace norvox
