#pragma once

#include <optional>
#include <string>
#include <string_view>

// Written serials and codes to words: "AB12-34" to "AB twelve-thirty four", "AB-0123" to
// "AB-zero one two three", "100/h" to "one hundred per H". Pure.
namespace lextide::tn::en::serial {

std::optional<std::string> parse(std::string_view text);
// Appends the spoken tokens of one segment (between '-' and '/') to `output`; false when the
// segment holds a character that is no serial character.
bool render_segment(std::string_view segment, std::string& output);

} // namespace lextide::tn::en::serial
