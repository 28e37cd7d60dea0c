#pragma once

#include "platform/coreml/MLArrayBatchProvider.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvox {

// Hands arrays to a model as named inputs without copying them: the feature values are kept
// as given (each wraps its array by reference). Names in ascending order. Immutable after
// construction, so any number of threads may read it.
class ZeroCopyDiarizerFeatureProvider : public platform::coreml::MLFeatureProvider {
public:
    using Features = std::map<std::string, platform::coreml::MLFeatureValue>;
    using MLMultiArray = platform::coreml::MLMultiArray;

    explicit ZeroCopyDiarizerFeatureProvider(Features features);

    std::vector<std::string> featureNames() const override;
    std::optional<platform::coreml::MLFeatureValue> featureValue(const std::string& name) const override;

    // A provider holding `additionalFeatures` plus the value `outputName` of `from` under the
    // name `to` (which wins over an additional feature of that name); none when `from` has no
    // such value.
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(const platform::coreml::MLFeatureProvider& from,
                                                                  const std::string& outputName, const std::string& to,
                                                                  Features additionalFeatures = {});

    // One provider per pair of waveform and mask (as many as the shorter list has), each with
    // the features "waveform" and "mask".
    static std::shared_ptr<platform::coreml::MLArrayBatchProvider>
    batchProvider(const std::vector<std::shared_ptr<MLMultiArray>>& waveforms,
                  const std::vector<std::shared_ptr<MLMultiArray>>& masks);

private:
    Features features_;
};

} // namespace norvox
