/*
 * Looks up input, output and state declarations by name with one shared linear scan, each over its
 * own list.
 */
#include "platform/coreml/MLModelDescription.hpp"

namespace platform::coreml {
namespace {

// The first match wins on a duplicate name. The pointer aims into the vector, so it dangles once
// that list reallocates or is destroyed.
const MLFeatureDescription* find(const std::vector<MLFeatureDescription>& list, const std::string& name) {
    for (const auto& description : list) {
        if (description.name == name) return &description;
    }
    return nullptr;
}

} // namespace

const MLFeatureDescription* MLModelDescription::inputDescription(const std::string& name) const {
    return find(inputDescriptions, name);
}
const MLFeatureDescription* MLModelDescription::outputDescription(const std::string& name) const {
    return find(outputDescriptions, name);
}
const MLFeatureDescription* MLModelDescription::stateDescription(const std::string& name) const {
    return find(stateDescriptions, name);
}

} // namespace platform::coreml
