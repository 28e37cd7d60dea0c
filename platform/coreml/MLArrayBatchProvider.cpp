/*
 * Holds feature providers in a fixed order and hands them out by index; the constructor refuses
 * null entries, so features does not return null.
 */
#include "platform/coreml/MLArrayBatchProvider.hpp"

#include <stdexcept>

namespace platform::coreml {

MLArrayBatchProvider::MLArrayBatchProvider(std::vector<std::shared_ptr<const MLFeatureProvider>> providers)
    : providers_(std::move(providers)) {
    for (const auto& provider : providers_) {
        if (!provider) throw std::invalid_argument("MLArrayBatchProvider: null provider");
    }
}

std::shared_ptr<const MLFeatureProvider> MLArrayBatchProvider::features(std::size_t index) const {
    // at() throws std::out_of_range for an index past the end.
    return providers_.at(index);
}

} // namespace platform::coreml
