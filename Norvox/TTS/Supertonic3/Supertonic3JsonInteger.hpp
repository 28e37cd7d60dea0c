#pragma once

#include "platform/core/JsonFwd.hpp"

#include <cstdint>
#include <optional>

namespace norvox {

// A whole number of the repository's JSON files (a character-table id, a tensor dimension): an
// integer, or a whole number written as a fraction ("5.0"), within the signed 64-bit range. None
// for anything else: such a value stands for no whole number, and converting it would be undefined.
std::optional<std::int64_t> supertonic3Integer(const platform::Json& value);

} // namespace norvox
