#pragma once

#include "platform/core/Unicode.hpp"

#include <string_view>

namespace norvox {

// The one scalar of a one-scalar character; U'\0' for a character of none or of several.
inline char32_t soleScalar(std::string_view character) {
    const auto scalars = platform::unicode::codePoints(character);
    return scalars.size() == 1 ? scalars.front() : U'\0';
}

} // namespace norvox
