/*
 * Explains in words why a value does not fit a declaration, testing type, then data type, then
 * shape, and stopping at the first problem.
 */
#include "platform/coreml/MLFeatureDescription.hpp"

namespace platform::coreml {

// The text starts with a verb so callers can put the feature's name before it: an int64 value for
// an array feature gives "is of type int64, not multiArray".
std::string MLFeatureDescription::mismatch(const MLFeatureValue& value) const {
    if (value.type() != type) {
        return "is of type " + std::string(coreml::name(value.type())) + ", not " + std::string(coreml::name(type));
    }
    if (type != MLFeatureType::multiArray || !multiArrayConstraint) return {};
    const auto& array = *value.multiArrayValue();
    if (array.dataType() != multiArrayConstraint->dataType) {
        return "has data type " + std::string(coreml::name(array.dataType())) + ", not " +
               std::string(coreml::name(multiArrayConstraint->dataType));
    }
    auto shapeProblem = multiArrayConstraint->shapeConstraint.mismatch(array.shape(), multiArrayConstraint->shape);
    return shapeProblem.empty() ? std::string() : "has " + shapeProblem;
}

} // namespace platform::coreml
