#pragma once

#include "platform/coreml/MLBatchProvider.hpp"

#include <vector>

namespace platform::coreml {

// A batch provider over a list of providers. Immutable; any number of threads may read it.
class MLArrayBatchProvider : public MLBatchProvider {
public:
    explicit MLArrayBatchProvider(std::vector<std::shared_ptr<const MLFeatureProvider>> providers);

    std::size_t count() const override { return providers_.size(); }
    std::shared_ptr<const MLFeatureProvider> features(std::size_t index) const override;
    const std::vector<std::shared_ptr<const MLFeatureProvider>>& array() const { return providers_; }

private:
    std::vector<std::shared_ptr<const MLFeatureProvider>> providers_;
};

} // namespace platform::coreml
