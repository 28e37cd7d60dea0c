/*
 * Implements the strict readers and writers for the fields of the diarization records. Readers
 * fetch a member by key, check its JSON type, then its range, and only then convert; array readers
 * apply the same element checks as the single-value ones. Writers refuse non-finite numbers before
 * producing a value. Dates pass through one pair of conversions between clock time and seconds
 * since the reference date, which the writer, the reader and storedDate share. The functions keep
 * no state.
 */
#include "Norvox/Diarization/DiarizationJson.hpp"

#include "platform/core/DecimalText.hpp"
#include "platform/core/Json.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace norvox::diarizationjson {
namespace {

using platform::Json;

// 2001-01-01 00:00:00 UTC in Unix seconds.
constexpr std::int64_t referenceDateUnixSeconds = 978'307'200;
// Dates further than this from 1970 do not fit the clock's 64-bit nanosecond count.
constexpr double largestUnixSeconds = 9.0e9;

// Being noreturn lets a reader end in this call without a return value. The offending value is
// handed to the exception for its diagnostics.
[[noreturn]] void typeMismatch(const std::string& key, const char* expected, const Json& value) {
    throw Json::type_error::create(
        302, "type must be " + std::string(expected) + " for key '" + key + "', but is " + value.type_name(), &value);
}

[[noreturn]] void outOfRange(const std::string& key, const char* what, const Json& value) {
    throw Json::out_of_range::create(406, std::string(what) + " out of range for key '" + key + "'", &value);
}

float asFloat(const std::string& key, const Json& value) {
    if (!value.is_number()) typeMismatch(key, "number", value);
    const double wide = value.get<double>();
    // Checked while still a double, because narrowing a value beyond the float range is undefined:
    // 1e39 throws here, whereas 0.1 passes and is rounded to the nearest float. The negated form
    // refuses NaN as well.
    if (!(std::fabs(wide) <= static_cast<double>(std::numeric_limits<float>::max()))) outOfRange(key, "float", value);
    return static_cast<float>(wide);
}

// Integers are accepted too, so a JSON 5 reads as 5.0.
double asDouble(const std::string& key, const Json& value) {
    if (!value.is_number()) typeMismatch(key, "number", value);
    return value.get<double>();
}

} // namespace

Encoded number(float value, const std::string& key) {
    if (!std::isfinite(value)) throw std::invalid_argument("cannot encode the non-finite value of '" + key + "'");
    // The shortest text of the float, so that 0.6f is written 0.6 and not 0.6000000238418579.
    return platform::parseDouble(platform::decimalText(value)).value();
}

Encoded number(double value, const std::string& key) {
    if (!std::isfinite(value)) throw std::invalid_argument("cannot encode the non-finite value of '" + key + "'");
    return value;
}

// One non-finite element makes the whole array throw; the message names the key, not the position.
Encoded floats(const std::vector<float>& values, const std::string& key) {
    auto out = Encoded::array();
    for (float value : values)
        out.push_back(number(value, key));
    return out;
}

Encoded doubles(const std::vector<double>& values, const std::string& key) {
    auto out = Encoded::array();
    for (double value : values)
        out.push_back(number(value, key));
    return out;
}

namespace {

// Whole seconds and the nanoseconds past them are converted apart, so the one rounding is the
// sum's: a double of the whole count of nanoseconds would lose hundreds of them first.
double secondsSinceReference(Date value) {
    const auto sinceEpoch = value.time_since_epoch();
    // Floor, not truncation, keeps the remainder non-negative before 1970: -0.25 s splits into -1
    // s and 750,000,000 ns.
    const auto whole = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - whole).count();
    // The epochs are subtracted as integers, so that step is exact: 978,307,201.5 s since 1970
    // becomes 1 + 0.5 = 1.5.
    return static_cast<double>(whole.count() - referenceDateUnixSeconds) + static_cast<double>(nanoseconds) * 1e-9;
}

// The date nearest to `seconds` since the reference date; `seconds` is finite and in range.
Date dateFromReference(double seconds) {
    const double whole = std::floor(seconds);
    // The fraction may round up to a full 1,000,000,000 ns; the addition below then carries it
    // into the next second.
    const auto nanoseconds = std::llround((seconds - whole) * 1e9);
    return Date(std::chrono::seconds(static_cast<std::int64_t>(whole) + referenceDateUnixSeconds) +
                std::chrono::nanoseconds(nanoseconds));
}

} // namespace

Encoded date(Date value) { return secondsSinceReference(value); }

// Runs the same two conversions as writing and reading a date, so a value kept this way has
// already taken on the rounding of the JSON form.
Date storedDate(Date value) { return dateFromReference(secondsSinceReference(value)); }

const Json& member(const Json& object, const std::string& key) {
    // Tested before the lookup so that the error names the key that was wanted. The returned
    // reference points into the object, which must outlive it.
    if (!object.is_object()) typeMismatch(key, "object", object);
    return object.at(key);
}

const Json& readArray(const Json& object, const std::string& key) {
    const auto& values = member(object, key);
    if (!values.is_array()) typeMismatch(key, "array", values);
    return values;
}

float readFloat(const Json& object, const std::string& key) { return asFloat(key, member(object, key)); }

double readDouble(const Json& object, const std::string& key) { return asDouble(key, member(object, key)); }

std::int64_t readInteger(const Json& object, const std::string& key) {
    const auto& value = member(object, key);
    // Unsigned values are tested first because is_number_integer is true for them as well, and
    // reading a large one as signed would not be range checked. 9223372036854775807 is accepted,
    // 9223372036854775808 throws; 3.0 is stored as floating point and ends in the type error.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            outOfRange(key, "integer", value);
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    typeMismatch(key, "integer", value);
}

bool readBool(const Json& object, const std::string& key) {
    const auto& value = member(object, key);
    if (!value.is_boolean()) typeMismatch(key, "boolean", value);
    return value.get<bool>();
}

std::string readString(const Json& object, const std::string& key) {
    const auto& value = member(object, key);
    if (!value.is_string()) typeMismatch(key, "string", value);
    return value.get<std::string>();
}

platform::Uuid readUuid(const Json& object, const std::string& key) {
    const auto& value = member(object, key);
    if (!value.is_string()) typeMismatch(key, "string", value);
    auto uuid = platform::Uuid::parse(value.get_ref<const std::string&>());
    // Text that does not parse as a UUID is reported as a type error, like a value that is no
    // string.
    if (!uuid) typeMismatch(key, "UUID text", value);
    return *uuid;
}

Date readDate(const Json& object, const std::string& key) {
    const auto& value = member(object, key);
    const double seconds = asDouble(key, value);
    // The limit counts from 1970, so the reference offset is added first: 8.0e9 gives about 8.98e9
    // and passes, 8.1e9 gives about 9.08e9 and throws. This must precede the conversion, which
    // casts to an integer without a check.
    if (!(std::fabs(seconds + static_cast<double>(referenceDateUnixSeconds)) <= largestUnixSeconds)) {
        outOfRange(key, "date", value);
    }
    return dateFromReference(seconds);
}

namespace {

// Convert receives the key and one element and throws if the element does not fit, which discards
// the vector built so far. An empty array gives an empty vector.
template <typename Number, typename Convert>
std::vector<Number> readNumbers(const Json& object, const std::string& key, Convert convert) {
    const auto& values = readArray(object, key);
    std::vector<Number> out;
    out.reserve(values.size());
    for (const auto& value : values)
        out.push_back(convert(key, value));
    return out;
}

} // namespace

std::vector<float> readFloats(const Json& object, const std::string& key) {
    return readNumbers<float>(object, key, asFloat);
}

std::vector<double> readDoubles(const Json& object, const std::string& key) {
    return readNumbers<double>(object, key, asDouble);
}

} // namespace norvox::diarizationjson
