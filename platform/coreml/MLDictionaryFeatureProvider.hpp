#pragma once

#include "platform/coreml/MLFeatureProvider.hpp"

#include <map>

namespace platform::coreml {

// A feature provider over a map of values; names in ascending order. Immutable after
// construction, so any number of threads may read it.
class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    using Dictionary = std::map<std::string, MLFeatureValue>;

    // Throws PlatformError (MLModelErrorDomain, featureType) for an empty name or an invalid value.
    explicit MLDictionaryFeatureProvider(Dictionary dictionary);

    std::vector<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override;
    const Dictionary& dictionary() const { return dictionary_; }

private:
    Dictionary dictionary_;
};

} // namespace platform::coreml
