#pragma once

#include <cctype>
#include <string>

namespace norvox {

// The text with its ASCII letters in lower case; every other byte as it was.
inline std::string asciiLowercased(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace norvox
