#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spelled letters before a number ("b twelve" to "b12") and a number before a punctuation mark
// ("twenty five." to "25 ."). Pure.
namespace lextide::itn::en::word {

std::optional<std::string> parse(std::string_view text);

} // namespace lextide::itn::en::word
