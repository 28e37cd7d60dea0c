#pragma once

#include <optional>
#include <string>
#include <string_view>

// Passing strings to the Lextide C interface and taking its results back.
namespace norvox::library_string {

// The NUL-terminated copy of `text` the C functions read (cut at an inner NUL, as C would).
std::string argument(std::string_view text);
// Copies a string the library returned and releases it; none for NULL.
std::optional<std::string> take(char* result);

} // namespace norvox::library_string
