#pragma once

#include "platform/core/JsonFwd.hpp"

#include <optional>
#include <string>
#include <vector>

// Typed reads of optional keys of a decoded JSON object, for the vocabulary file's records.
// A key that is missing or null gives none; a value of another type, a number beyond the Float
// range or an id beyond the int range throws PlatformError (Cocoa 259) naming the key.
namespace norvox::jsondecoding {

[[noreturn]] void fail(const std::string& why);
std::optional<float> optionalFloat(const platform::Json& object, const char* key);
std::optional<int> optionalInt(const platform::Json& object, const char* key);
std::optional<std::vector<int>> optionalInts(const platform::Json& object, const char* key);
std::optional<std::vector<std::string>> optionalStrings(const platform::Json& object, const char* key);

} // namespace norvox::jsondecoding
