#pragma once

#include "platform/coreml/MLFeatureType.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLMultiArrayConstraint.hpp"
#include "platform/coreml/MLStateConstraint.hpp"

#include <optional>
#include <string>

namespace platform::coreml {

// The declaration of one input, output or state of a model.
struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::multiArray;
    bool isOptional = false;                                    // an input that may be left out
    std::optional<MLMultiArrayConstraint> multiArrayConstraint; // for multi-array features
    std::optional<MLStateConstraint> stateConstraint;           // for states

    // Why `value` does not fit this declaration (type, data type, shape); empty when it fits.
    std::string mismatch(const MLFeatureValue& value) const;

    friend bool operator==(const MLFeatureDescription&, const MLFeatureDescription&) = default;
};

} // namespace platform::coreml
