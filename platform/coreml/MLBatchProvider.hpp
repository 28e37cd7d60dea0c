#pragma once

#include "platform/coreml/MLFeatureProvider.hpp"

#include <cstddef>
#include <memory>

namespace platform::coreml {

// An ordered list of feature providers: the inputs or outputs of a batch prediction.
class MLBatchProvider {
public:
    virtual ~MLBatchProvider() = default;
    virtual std::size_t count() const = 0;
    // The provider at `index`; throws std::out_of_range for index >= count().
    virtual std::shared_ptr<const MLFeatureProvider> features(std::size_t index) const = 0;
};

} // namespace platform::coreml
