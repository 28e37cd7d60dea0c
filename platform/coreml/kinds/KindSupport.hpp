#pragma once

#include "platform/core/Json.hpp"
#include "platform/coreml/MLFeatureDescription.hpp"
#include "platform/coreml/MLKindContext.hpp"

#include <memory>
#include <string>

// Helpers shared by the generic kinds (internal to the runtime).
namespace platform::coreml::kinds {

// The declared output `name`; a parameter error when the function declares none.
const MLFeatureDescription& declaredOutput(const MLKindContext& context, const std::string& name);
const MLFeatureDescription& declaredInput(const MLKindContext& context, const std::string& name);

// The text, whole number or object member `key` of the parameters; a parameter error when
// it is missing or of another type.
std::string textParameter(const MLKindContext& context, const Json& object, const char* key);
std::int64_t integerParameter(const MLKindContext& context, const Json& object, const char* key, std::int64_t lowest,
                              std::int64_t highest);

// A list of positive dimensions (each at most 2^30); a parameter error naming `what` otherwise.
std::vector<std::int64_t> shapeParameter(const MLKindContext& context, const Json& dims, const std::string& what);

// A feature value for output `output` built from JSON: for a multi-array output a number
// (filling every element) or a flat list of numbers, laid out in `shape` (the declared shape
// when none is given, which must then be fixed); a number for int64/double outputs; a text
// for string outputs.
MLFeatureValue valueFromJson(const MLKindContext& context, const MLFeatureDescription& output, const Json& json,
                             const std::vector<std::int64_t>* shape = nullptr);

// A value with a new copy of its array (other values are immutable and returned as they are).
MLFeatureValue freshValue(const MLFeatureValue& value);

} // namespace platform::coreml::kinds
