#pragma once

#include "platform/core/JsonFwd.hpp"
#include "platform/core/Uuid.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The JSON forms of the diarization records. Objects are written with their keys in the
// records' field order (ordered_json). Dates are seconds since 2001-01-01 00:00:00 UTC and UUIDs
// upper-case text, so records written by other encoders with those defaults read back.
//
// Readers are strict: a missing key throws the decoder's key-not-found error (out_of_range 403),
// a value of another type its type error (302), and a number that does not fit the field
// (a float beyond the 32-bit range, a fractional or too large integer, a date beyond about
// 250 years from 1970) out_of_range 406. Writers refuse non-finite numbers, which JSON cannot
// carry, with std::invalid_argument.
namespace norvox::diarizationjson {

using Date = std::chrono::system_clock::time_point;
using Encoded = nlohmann::ordered_json;

Encoded number(float value, const std::string& key);
Encoded number(double value, const std::string& key);
Encoded floats(const std::vector<float>& values, const std::string& key);
Encoded doubles(const std::vector<double>& values, const std::string& key);
Encoded date(Date value);
// The date as its JSON form keeps it (a double of seconds, which holds about 100 ns at today's
// dates): a record that keeps its dates this way reads back exactly what it wrote.
Date storedDate(Date value);

// The member under `key` of an object; throws as above when there is none.
const platform::Json& member(const platform::Json& object, const std::string& key);
// The array under `key`.
const platform::Json& readArray(const platform::Json& object, const std::string& key);
float readFloat(const platform::Json& object, const std::string& key);
double readDouble(const platform::Json& object, const std::string& key);
std::int64_t readInteger(const platform::Json& object, const std::string& key);
bool readBool(const platform::Json& object, const std::string& key);
std::string readString(const platform::Json& object, const std::string& key);
platform::Uuid readUuid(const platform::Json& object, const std::string& key);
Date readDate(const platform::Json& object, const std::string& key);
std::vector<float> readFloats(const platform::Json& object, const std::string& key);
std::vector<double> readDoubles(const platform::Json& object, const std::string& key);

} // namespace norvox::diarizationjson
