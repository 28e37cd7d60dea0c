#pragma once

#include <optional>
#include <string>
#include <string_view>

// A simple written equation to words: "3 + 4 = 7" to "three plus four equals seven". Pure.
namespace lextide::tn::en::math {

std::optional<std::string> parse(std::string_view text);

} // namespace lextide::tn::en::math
