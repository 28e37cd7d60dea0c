#pragma once

#include <optional>
#include <string>
#include <string_view>

// Fixed spoken forms to their written forms: brand names, titles and abbreviations ("doctor" to
// "dr.", "s and p five hundred" to "S&P 500"). Pure; table built once.
namespace lextide::itn::en::whitelist {

// The whole text with the replacements made, or nothing when no row matches. A row that is not
// tied to the whole span replaces its first occurrence that starts and ends at a word boundary.
std::optional<std::string> parse(std::string_view text);

} // namespace lextide::itn::en::whitelist
