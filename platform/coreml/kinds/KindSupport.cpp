/*
 * Turns the JSON parameters of a model kind into checked C++ values, so that a bad parameter stops
 * the work with an error that names it. valueFromJson picks the accepted JSON form by the declared
 * output type and hands multi-array outputs to arrayFromJson, which settles the shape before it
 * reads a number. Nothing is kept between calls, and failures are thrown as
 * context.invalidParameters builds them. freshValue works on finished values and needs no context.
 */
#include "platform/coreml/kinds/KindSupport.hpp"

#include <limits>

namespace platform::coreml::kinds {

const MLFeatureDescription& declaredOutput(const MLKindContext& context, const std::string& name) {
    const auto* declared = context.description().outputDescription(name);
    if (!declared) throw context.invalidParameters("no output named " + name);
    return *declared;
}

const MLFeatureDescription& declaredInput(const MLKindContext& context, const std::string& name) {
    const auto* declared = context.description().inputDescription(name);
    if (!declared) throw context.invalidParameters("no input named " + name);
    return *declared;
}

std::string textParameter(const MLKindContext& context, const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw context.invalidParameters(std::string("\"") + key + "\" is not a text");
    return it->get<std::string>();
}

std::int64_t integerParameter(const MLKindContext& context, const Json& object, const char* key, std::int64_t lowest,
                              std::int64_t highest) {
    auto it = object.find(key);
    // An unsigned number is first compared as unsigned, because one above the int64 range would
    // wrap when read as int64: 2^64 - 1 would turn into -1 and could pass a range that starts
    // below zero. A number written as 3.0 is refused, as it is not stored as an integer.
    if (it == object.end() || !it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(highest)) ||
        it->get<std::int64_t>() < lowest || it->get<std::int64_t>() > highest) {
        throw context.invalidParameters(std::string("\"") + key + "\" is not a whole number from " +
                                        std::to_string(lowest) + " to " + std::to_string(highest));
    }
    return it->get<std::int64_t>();
}

std::vector<std::int64_t> shapeParameter(const MLKindContext& context, const Json& dims, const std::string& what) {
    if (!dims.is_array() || dims.empty()) throw context.invalidParameters("the shape of " + what + " is not a list");
    std::vector<std::int64_t> shape;
    for (const auto& dim : dims) {
        // Numbers from 2^63 up to 2^64 - 1 wrap to negative ones here, so the test against zero
        // refuses them too. Only single dimensions are bounded, not their product.
        if (!dim.is_number_integer() || dim.get<std::int64_t>() <= 0 || dim.get<std::int64_t>() > (1 << 30)) {
            throw context.invalidParameters("the shape of " + what + " is not positive");
        }
        shape.push_back(dim.get<std::int64_t>());
    }
    return shape;
}

namespace {

std::shared_ptr<MLMultiArray> arrayFromJson(const MLKindContext& context, const MLFeatureDescription& output,
                                            const Json& json, const std::vector<std::int64_t>& shape) {
    // Dimensions from shapeParameter are positive already; this loop is for a declared shape that
    // leaves one open. It lets an empty shape through, which the next check refuses.
    for (auto dimension : shape) {
        if (dimension <= 0) throw context.invalidParameters("the output " + output.name + " needs a fixed shape");
    }
    if (shape.empty()) throw context.invalidParameters("the output " + output.name + " needs a shape");
    auto array = std::make_shared<MLMultiArray>(shape, output.multiArrayConstraint->dataType);
    if (json.is_number()) {
        for (std::int64_t i = 0; i < array->count(); ++i)
            array->setValue(i, json.get<double>());
        return array;
    }
    // The list is flat whatever the rank: shape [2, 3] takes six numbers, while [[1, 2, 3], [4, 5,
    // 6]] has size 2 and is refused.
    if (!json.is_array() || json.size() != static_cast<std::size_t>(array->count())) {
        throw context.invalidParameters("the values of " + output.name + " are not " + std::to_string(array->count()) +
                                        " numbers");
    }
    for (std::int64_t i = 0; i < array->count(); ++i) {
        const auto& number = json[static_cast<std::size_t>(i)];
        if (!number.is_number()) throw context.invalidParameters("a value of " + output.name + " is not a number");
        array->setValue(i, number.get<double>());
    }
    return array;
}

} // namespace

MLFeatureValue valueFromJson(const MLKindContext& context, const MLFeatureDescription& output, const Json& json,
                             const std::vector<std::int64_t>* shape) {
    switch (output.type) {
    case MLFeatureType::multiArray:
        // A shape given by the caller replaces the declared one without being compared with it;
        // the element type still comes from the declaration.
        return MLFeatureValue(
            arrayFromJson(context, output, json, shape ? *shape : output.multiArrayConstraint->shape));
    case MLFeatureType::int64:
        if (!json.is_number_integer()) throw context.invalidParameters("the value of " + output.name + " is not whole");
        return MLFeatureValue::fromInt64(json.get<std::int64_t>());
    case MLFeatureType::doubleType:
        if (!json.is_number()) throw context.invalidParameters("the value of " + output.name + " is not a number");
        return MLFeatureValue::fromDouble(json.get<double>());
    case MLFeatureType::string:
        if (!json.is_string()) throw context.invalidParameters("the value of " + output.name + " is not a text");
        return MLFeatureValue::fromString(json.get<std::string>());
    default: throw context.invalidParameters("the output " + output.name + " has no value type");
    }
}

// The copy lets a caller hand out one stored value many times without a receiver's writes reaching
// the stored array.
MLFeatureValue freshValue(const MLFeatureValue& value) {
    const auto& array = value.multiArrayValue();
    if (!array) return value;
    return MLFeatureValue(array->copy());
}

} // namespace platform::coreml::kinds
