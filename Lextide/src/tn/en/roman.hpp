#pragma once

#include <optional>
#include <string>
#include <string_view>

// A word followed by a Roman numeral: "Chapter IV" to "Chapter four", "Louis XIV" to "Louis
// fourteenth". Pure.
namespace lextide::tn::en::roman {

std::optional<std::string> parse(std::string_view text);

} // namespace lextide::tn::en::roman
