#pragma once

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <memory>

namespace norvox {

// The joint network's input, built once per decode over two buffers that each step rewrites in
// place: "encoder_step" ([1, H, 1]) and "decoder_step" ([1, 640, 1]). Every read wraps the
// buffers anew, so a prediction sees what was last written. Used by one decode at a time.
class ReusableJointInputProvider : public platform::coreml::MLFeatureProvider {
public:
    ReusableJointInputProvider(std::shared_ptr<platform::coreml::MLMultiArray> encoderStep,
                               std::shared_ptr<platform::coreml::MLMultiArray> decoderStep);

    // {"decoder_step", "encoder_step"}.
    std::vector<std::string> featureNames() const override;
    std::optional<platform::coreml::MLFeatureValue> featureValue(const std::string& name) const override;

    const std::shared_ptr<platform::coreml::MLMultiArray>& encoderStep() const { return encoderStep_; }
    const std::shared_ptr<platform::coreml::MLMultiArray>& decoderStep() const { return decoderStep_; }

private:
    std::shared_ptr<platform::coreml::MLMultiArray> encoderStep_;
    std::shared_ptr<platform::coreml::MLMultiArray> decoderStep_;
};

} // namespace norvox
