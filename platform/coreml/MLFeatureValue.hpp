#pragma once

#include "platform/coreml/MLFeatureType.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace platform::coreml {

// One named value given to or taken from a model: a multi-array (shared, never copied), an
// integer, a double or a string. A default-constructed value is invalid. Immutable; safe to
// share between threads (the array it wraps is not guarded, see MLMultiArray).
class MLFeatureValue {
public:
    MLFeatureValue() = default;
    explicit MLFeatureValue(std::shared_ptr<MLMultiArray> array);

    static MLFeatureValue fromInt64(std::int64_t value);
    static MLFeatureValue fromDouble(double value);
    static MLFeatureValue fromString(std::string value);

    MLFeatureType type() const;
    // The wrapped array; null when the value is not a multi-array.
    const std::shared_ptr<MLMultiArray>& multiArrayValue() const;
    // The number or text; 0, 0.0 or the empty text when the value is of another type.
    std::int64_t int64Value() const;
    double doubleValue() const;
    const std::string& stringValue() const;

private:
    std::variant<std::monostate, std::shared_ptr<MLMultiArray>, std::int64_t, double, std::string> value_;
};

} // namespace platform::coreml
