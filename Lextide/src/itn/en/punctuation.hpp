#pragma once

#include <optional>
#include <string>
#include <string_view>

// A spoken punctuation name to its symbol: "question mark" to "?". Pure; table built once.
namespace lextide::itn::en::punctuation {

std::optional<std::string> parse(std::string_view text);

} // namespace lextide::itn::en::punctuation
