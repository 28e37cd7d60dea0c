#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvox {

// The value of a speaker identifier written as a decimal signed 64-bit integer: an optional
// leading "+" or "-", then one or more digits and nothing else, without overflow. Anything else
// (empty text, a lone sign, other characters, a value beyond 64 bits) gives none.
std::optional<std::int64_t> parseDecimalIdentifier(std::string_view text);

} // namespace norvox
