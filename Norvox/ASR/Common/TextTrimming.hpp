#pragma once

#include <string>
#include <string_view>

// Trimming rules of the token routines, on UTF-8 text.
namespace norvox::texttrimming {

// Removes leading and trailing tabs and Unicode space separators (general category Zs); line
// breaks stay.
std::string trimmingWhitespaces(std::string_view text);

// Replaces every U+2581 word-boundary marker with a space.
std::string replacingWordBoundaries(std::string_view text);

} // namespace norvox::texttrimming
