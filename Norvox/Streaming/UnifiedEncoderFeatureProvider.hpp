#pragma once

#include "platform/coreml/MLFeatureProvider.hpp"

namespace norvox {

// The inputs of a unified encoder prediction: "mel" and "mel_length". The models ask only for
// these names, so the lookup goes by length: a name of three characters gives the mel features,
// any other the length. Immutable after construction; any number of threads may read it.
class UnifiedEncoderFeatureProvider final : public platform::coreml::MLFeatureProvider {
public:
    UnifiedEncoderFeatureProvider(platform::coreml::MLFeatureValue mel, platform::coreml::MLFeatureValue melLength)
        : mel_(std::move(mel)), melLength_(std::move(melLength)) {}

    std::vector<std::string> featureNames() const override { return {"mel", "mel_length"}; }
    std::optional<platform::coreml::MLFeatureValue> featureValue(const std::string& name) const override {
        return name.size() == 3 ? mel_ : melLength_;
    }

private:
    platform::coreml::MLFeatureValue mel_;
    platform::coreml::MLFeatureValue melLength_;
};

} // namespace norvox
