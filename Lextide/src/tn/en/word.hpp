#pragma once

#include <optional>
#include <string>
#include <string_view>

// One written word that mixes letters with digits or holds symbols: "mp3" to "mp three",
// "Q&A" to "Q and A", "#1" to "hash one". Pure.
namespace lextide::tn::en::word {

std::optional<std::string> parse(std::string_view text);

} // namespace lextide::tn::en::word
