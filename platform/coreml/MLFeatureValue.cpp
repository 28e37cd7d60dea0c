/*
 * Wraps one value in a variant whose active alternative is the value's type. The factories choose
 * the alternative, type() reads it back, and the getters answer with a fallback instead of
 * converting or throwing.
 */
#include "platform/coreml/MLFeatureValue.hpp"

namespace platform::coreml {

// A null array leaves the value invalid, so an array-typed value built here has an array to
// dereference.
MLFeatureValue::MLFeatureValue(std::shared_ptr<MLMultiArray> array) {
    if (array) value_ = std::move(array);
}

MLFeatureValue MLFeatureValue::fromInt64(std::int64_t value) {
    MLFeatureValue feature;
    feature.value_ = value;
    return feature;
}

MLFeatureValue MLFeatureValue::fromDouble(double value) {
    MLFeatureValue feature;
    feature.value_ = value;
    return feature;
}

MLFeatureValue MLFeatureValue::fromString(std::string value) {
    MLFeatureValue feature;
    feature.value_ = std::move(value);
    return feature;
}

MLFeatureType MLFeatureValue::type() const {
    // The numbers are positions in the declaration of value_, so reordering its alternatives must
    // change them too; position 0 is the empty state.
    switch (value_.index()) {
    case 1: return MLFeatureType::multiArray;
    case 2: return MLFeatureType::int64;
    case 3: return MLFeatureType::doubleType;
    case 4: return MLFeatureType::string;
    default: return MLFeatureType::invalid;
    }
}

const std::shared_ptr<MLMultiArray>& MLFeatureValue::multiArrayValue() const {
    static const std::shared_ptr<MLMultiArray> none;
    const auto* array = std::get_if<std::shared_ptr<MLMultiArray>>(&value_);
    return array ? *array : none;
}

std::int64_t MLFeatureValue::int64Value() const {
    const auto* number = std::get_if<std::int64_t>(&value_);
    return number ? *number : 0;
}

double MLFeatureValue::doubleValue() const {
    // No conversion takes place: fromInt64(3).doubleValue() is 0.0.
    const auto* number = std::get_if<double>(&value_);
    return number ? *number : 0.0;
}

const std::string& MLFeatureValue::stringValue() const {
    static const std::string none;
    const auto* text = std::get_if<std::string>(&value_);
    return text ? *text : none;
}

} // namespace platform::coreml
