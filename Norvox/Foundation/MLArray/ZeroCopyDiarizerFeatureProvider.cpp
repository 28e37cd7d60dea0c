/*
 * Answers lookups by name from a sorted map of feature values, and builds such providers in two
 * ways. chain carries an output of one provider into the inputs of the next model, and
 * batchProvider lines up waveforms and masks for a single batch.
 */
#include "Norvox/Foundation/MLArray/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace norvox {

using platform::coreml::MLFeatureValue;

ZeroCopyDiarizerFeatureProvider::ZeroCopyDiarizerFeatureProvider(Features features) : features_(std::move(features)) {}

std::vector<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    names.reserve(features_.size());
    // The map iterates in key order, which gives the names their ascending order.
    for (const auto& entry : features_)
        names.push_back(entry.first);
    return names;
}

std::optional<MLFeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& name) const {
    if (auto it = features_.find(name); it != features_.end()) return it->second;
    return std::nullopt;
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider>
ZeroCopyDiarizerFeatureProvider::chain(const platform::coreml::MLFeatureProvider& from, const std::string& outputName,
                                       const std::string& to, Features additionalFeatures) {
    auto value = from.featureValue(outputName);
    // A missing output ends here with a null pointer, so callers have to test the result before
    // use.
    if (!value) return nullptr;
    // Assignment replaces an entry already stored under this name. The map is this call's own
    // copy, so the caller's stays as it was unless it was moved in.
    additionalFeatures[to] = std::move(*value);
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::shared_ptr<platform::coreml::MLArrayBatchProvider>
ZeroCopyDiarizerFeatureProvider::batchProvider(const std::vector<std::shared_ptr<MLMultiArray>>& waveforms,
                                               const std::vector<std::shared_ptr<MLMultiArray>>& masks) {
    std::vector<std::shared_ptr<const platform::coreml::MLFeatureProvider>> providers;
    // Three waveforms and two masks give two providers, and the third waveform is left out; if
    // either list is empty, so is the batch.
    const auto pairs = std::min(waveforms.size(), masks.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        // Entry i of the batch belongs to waveforms[i] and masks[i].
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            Features{{"waveform", MLFeatureValue(waveforms[i])}, {"mask", MLFeatureValue(masks[i])}}));
    }
    return std::make_shared<platform::coreml::MLArrayBatchProvider>(std::move(providers));
}

} // namespace norvox
