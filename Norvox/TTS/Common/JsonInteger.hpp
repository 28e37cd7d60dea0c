#pragma once

#include "platform/core/JsonFwd.hpp"

#include <cstdint>
#include <optional>

namespace norvox {

// A JSON integer that fits a signed 64-bit value; none for fractions, strings, other types and
// integers beyond the range. Shared by the Chatterbox file readers.
std::optional<std::int64_t> jsonInteger(const platform::Json& value);

} // namespace norvox
