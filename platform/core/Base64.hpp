#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

// Decoding of standard Base64 text (alphabet A-Z a-z 0-9 + /). Stateless; safe on any thread.
struct Base64 {
    // The bytes of the text. Characters outside the alphabet (padding, line breaks, spaces,
    // anything else) are skipped; a final group of two or three characters gives one or two bytes,
    // a single leftover character gives none. Never fails.
    static std::vector<std::uint8_t> decode(std::string_view text);
};

} // namespace platform
