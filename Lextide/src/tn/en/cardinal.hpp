#pragma once

#include <optional>
#include <string>
#include <string_view>

// Written cardinals to words: "1,234" to "one thousand two hundred and thirty four", "-42" to
// "minus forty two", "007" digit by digit. Pure.
namespace lextide::tn::en::cardinal {

std::optional<std::string> parse(std::string_view text);

} // namespace lextide::tn::en::cardinal
