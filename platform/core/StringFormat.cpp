/*
 * Formats into a stack buffer first and prints again into a string of the exact length only when
 * the result does not fit.
 */
#include "platform/core/StringFormat.hpp"

#include <cstdio>

namespace platform {

std::string formatted(const char* format, double value) {
    char text[64];
    const int length = std::snprintf(text, sizeof text, format, value);
    if (length < 0) return {};
    // The length excludes the terminator, so 63 characters fit and 64 do not.
    if (static_cast<std::size_t>(length) < sizeof text) return {text, static_cast<std::size_t>(length)};
    std::string longer(static_cast<std::size_t>(length), '\0'); // a huge value in "%f"
    std::snprintf(longer.data(), longer.size() + 1, format, value);
    return longer;
}

} // namespace platform
