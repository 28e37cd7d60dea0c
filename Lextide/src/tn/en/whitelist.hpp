#pragma once

#include <optional>
#include <string>
#include <string_view>

// Known written abbreviations to their spoken forms ("Dr." to "doctor", "e.g." to "for
// example"), and dotted initials run together ("U.S.A." to "USA"). Pure; table built once.
namespace lextide::tn::en::whitelist {

std::optional<std::string> parse(std::string_view text);
// "U.S.A." and "U. S. A." to "USA": two or more single capitals between full stops and spaces.
std::optional<std::string> merge_initials(std::string_view text);

} // namespace lextide::tn::en::whitelist
