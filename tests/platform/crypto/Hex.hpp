#pragma once

#include "platform/crypto/Bytes.hpp"

#include <string_view>

namespace cryptotest {

// Bytes from a hexadecimal text, as the published test vectors write them.
inline platform::crypto::Bytes fromHex(std::string_view hex) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    platform::crypto::Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    }
    return bytes;
}

} // namespace cryptotest
