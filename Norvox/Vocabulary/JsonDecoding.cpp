/*
 * Reads optional keys of a JSON object into typed values for the vocabulary records. Each reader
 * first asks present() for the value, returns none if there is nothing, and otherwise checks the
 * type before converting. Every mismatch ends in fail(), whose exception leaves the whole decode,
 * so callers need no error checks of their own.
 */
#include "Norvox/Vocabulary/JsonDecoding.hpp"

#include "Norvox/Vocabulary/JsonDocument.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/PlatformError.hpp"

#include <cmath>
#include <limits>

namespace norvox::jsondecoding {
namespace {

using platform::Json;

// The value under `key`, or null when it is missing or null.
const Json* present(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

int intValue(const Json& value, const std::string& where) {
    int number = 0;
    // number is used only after integralInt reports success, because fail() does not return.
    if (!jsondocument::integralInt(value, number)) fail(where + " is not an integer within the int range");
    return number;
}

} // namespace

void fail(const std::string& why) {
    throw platform::PlatformError::cocoa(
        platform::CocoaErrorCode::fileReadCorruptFile,
        "The data couldn\u2019t be read because it isn\u2019t in the correct format: " + why + ".");
}

std::optional<float> optionalFloat(const Json& object, const char* key) {
    const auto* value = present(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_number()) fail(std::string("\"") + key + "\" is not a number");
    // Read as a double so that the range can be tested before narrowing: 1e39 is above the largest
    // float, about 3.4e38, and is refused instead of being converted. Digits beyond float
    // precision are simply rounded.
    const auto number = value->get<double>();
    if (!std::isfinite(number) || std::fabs(number) > std::numeric_limits<float>::max()) {
        fail(std::string("\"") + key + "\" does not fit in a Float");
    }
    return static_cast<float>(number);
}

std::optional<int> optionalInt(const Json& object, const char* key) {
    const auto* value = present(object, key);
    if (value == nullptr) return std::nullopt;
    return intValue(*value, std::string("\"") + key + "\"");
}

std::optional<std::vector<int>> optionalInts(const Json& object, const char* key) {
    const auto* value = present(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_array()) fail(std::string("\"") + key + "\" is not an array");
    // An empty array gives an empty list, which stays distinct from the none of a missing key.
    std::vector<int> ids;
    ids.reserve(value->size());
    for (const auto& element : *value)
        ids.push_back(intValue(element, std::string("an element of \"") + key + "\""));
    return ids;
}

std::optional<std::vector<std::string>> optionalStrings(const Json& object, const char* key) {
    const auto* value = present(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_array()) fail(std::string("\"") + key + "\" is not an array");
    std::vector<std::string> texts;
    texts.reserve(value->size());
    for (const auto& element : *value) {
        // One wrong element rejects the whole list; nothing is skipped, so a returned list matches
        // the array in length and order.
        if (!element.is_string()) fail(std::string("an element of \"") + key + "\" is not a string");
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

} // namespace norvox::jsondecoding
