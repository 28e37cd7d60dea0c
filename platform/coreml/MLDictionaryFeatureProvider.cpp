/*
 * Serves named feature values out of a sorted map. The constructor checks every entry once, so the
 * two lookups can hand out what the map holds without checking again.
 */
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"

#include "platform/coreml/MLModelError.hpp"

namespace platform::coreml {

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(Dictionary dictionary) : dictionary_(std::move(dictionary)) {
    for (const auto& [name, value] : dictionary_) {
        if (name.empty()) throw makeMLModelError(MLModelErrorCode::featureType, "A feature name is empty.");
        if (value.type() == MLFeatureType::invalid) {
            throw makeMLModelError(MLModelErrorCode::featureType, "The value of feature " + name + " is invalid.");
        }
    }
}

std::vector<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    names.reserve(dictionary_.size());
    for (const auto& entry : dictionary_)
        names.push_back(entry.first);
    return names;
}

// An unknown name gives none rather than an error. The returned copy still shares its array with
// the stored value, because MLFeatureValue holds arrays by shared pointer.
std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
    if (auto it = dictionary_.find(name); it != dictionary_.end()) return it->second;
    return std::nullopt;
}

} // namespace platform::coreml
