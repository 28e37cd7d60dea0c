#pragma once

#include "platform/core/Unicode.hpp"

#include <string>

namespace parlix {

// How many characters (grapheme clusters) a text has, written out for the messages that say it.
inline std::string characterCount(const std::string& text) {
    return std::to_string(platform::unicode::graphemeCount(text));
}

} // namespace parlix
