#pragma once

#include "platform/core/Json.hpp"

#include <cstdint>
#include <optional>
#include <vector>

// Readers of the integral values of a streaming model's "metadata.json": a value counts only
// when it is a JSON number with a whole value inside the asked range; anything else (a string,
// a fraction, null, another structure, a number out of range) gives none and the caller's
// default applies.
namespace norvox::metadatafields {

// The number as an integer when it is whole and within [lowest, highest].
std::optional<std::int64_t> integral(const platform::Json& value, double lowest, double highest);
// The member under `key` read with integral(), or none when it is absent.
std::optional<std::int64_t> integralMember(const platform::Json& object, const char* key, double lowest,
                                           double highest);
// The member under `key` as a list of whole numbers of at most 2^62 (so that products of
// dimensions stay checkable by their users); none when absent, not a list or any element fails.
std::optional<std::vector<std::int64_t>> integralList(const platform::Json& object, const char* key);

} // namespace norvox::metadatafields
