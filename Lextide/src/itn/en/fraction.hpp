#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spoken fractions: "three quarters" to "3/4", "one and a half" to "1/2". Pure; table built once.
namespace lextide::itn::en::fraction {

std::optional<std::string> parse(std::string_view text);

} // namespace lextide::itn::en::fraction
