#pragma once

#include "platform/core/Json.hpp"

#include <optional>
#include <string>

// Strict readers and writers for the JSON forms of the result types: a required key that is
// missing throws the decoder's key-not-found error (out_of_range 403), a value of the wrong type
// its type error (302). Non-finite numbers, which JSON cannot carry, are written as the strings
// "Infinity", "-Infinity" and "NaN" and read back from them.
namespace norvox::jsonfields {

platform::Json number(double value);
// A 32-bit float written with the shortest decimal text that reads back as the same float.
platform::Json number(float value);

double readDouble(const platform::Json& object, const std::string& key);
std::optional<double> readOptionalDouble(const platform::Json& object, const std::string& key);
std::int64_t readInteger(const platform::Json& object, const std::string& key);
std::string readString(const platform::Json& object, const std::string& key);

// The member under `key` when it is present and not null.
const platform::Json* optionalMember(const platform::Json& object, const std::string& key);

} // namespace norvox::jsonfields
