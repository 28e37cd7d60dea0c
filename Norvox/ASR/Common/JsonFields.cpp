/*
 * Reads and writes single JSON members with strict type checks and errors that name the key.
 * Required reads fetch the member first and then check its type; optional reads treat a missing or
 * null member as absent but still reject a wrong type. The number writers and asDouble agree on
 * three strings for the non-finite values, so a change on one side needs the same change on the
 * other.
 */
#include "Norvox/ASR/Common/JsonFields.hpp"

#include "platform/core/DecimalText.hpp"

#include <cmath>
#include <limits>

namespace norvox::jsonfields {
namespace {

using platform::Json;

// Never returns, which lets the value-returning readers below end with a call to it.
[[noreturn]] void typeMismatch(const std::string& key, const char* expected, const Json& value) {
    throw Json::type_error::create(
        302, "type must be " + std::string(expected) + " for key '" + key + "', but is " + value.type_name(), &value);
}

const Json& requiredMember(const Json& object, const std::string& key) {
    // Checked before the lookup so that a non-object gives the same kind of error as a wrong
    // value, with the key in its text.
    if (!object.is_object()) typeMismatch(key, "object", object);
    return object.at(key);
}

// Accepts a JSON number or exactly one of the three strings; a quoted number such as "1.5" is a
// type mismatch.
double asDouble(const std::string& key, const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "Infinity") return std::numeric_limits<double>::infinity();
        if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
        if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    }
    typeMismatch(key, "number", value);
}

} // namespace

Json number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    return value;
}

Json number(float value) {
    // Non-finite values go to the double overload, which writes them as strings, since the decimal
    // route below is for finite numbers.
    if (!std::isfinite(value)) return number(static_cast<double>(value));
    // Goes through the float's decimal text instead of widening it: 0.1f is stored as 0.1, where a
    // direct cast to double would give about 0.10000000149.
    return platform::parseDouble(platform::decimalText(value)).value();
}

const Json* optionalMember(const Json& object, const std::string& key) {
    if (!object.is_object()) typeMismatch(key, "object", object);
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    // The pointer refers into the given object, so it is valid only while that object lives and
    // the member stays in place.
    return &*it;
}

double readDouble(const Json& object, const std::string& key) { return asDouble(key, requiredMember(object, key)); }

std::optional<double> readOptionalDouble(const Json& object, const std::string& key) {
    const auto* value = optionalMember(object, key);
    if (!value) return std::nullopt;
    return asDouble(key, *value);
}

// A float is accepted when it holds a whole number: 7.0 reads as 7, while 7.5 is a type mismatch.
std::int64_t readInteger(const Json& object, const std::string& key) {
    const auto& value = requiredMember(object, key);
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Integral values within the 64-bit range only (an integer written with a fraction part of zero).
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.2e18) {
            // The limit of 9.2e18 lies just under 2^63, about 9.223e18, so this cast cannot
            // overflow.
            return static_cast<std::int64_t>(number);
        }
    }
    typeMismatch(key, "integer", value);
}

std::string readString(const Json& object, const std::string& key) {
    const auto& value = requiredMember(object, key);
    if (!value.is_string()) typeMismatch(key, "string", value);
    return value.get<std::string>();
}

} // namespace norvox::jsonfields
