#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace norvox {

// The names in order with ", " between them, as messages list them.
inline std::string commaJoined(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i ? ", " : "") + names[i];
    return text;
}

} // namespace norvox
