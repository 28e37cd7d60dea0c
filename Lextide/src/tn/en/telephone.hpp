#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Written telephone numbers to words, group by group: "(555) 123-4567" to "five five five, one
// two three, four five six seven", "1-800-HELP" to "one, eight hundred, HELP". Pure.
namespace lextide::tn::en::telephone {

std::optional<std::string> parse(std::string_view text);
// The digit groups between separators (space ( ) - .): "+1 (555) 123-4567" gives 1, 555, 123, 4567.
std::vector<std::string> split_phone_groups(std::string_view text);
// "555" to "five five five".
std::string spell_digit_group(std::string_view group);

} // namespace lextide::tn::en::telephone
