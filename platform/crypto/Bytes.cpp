/*
 * Writes bytes as hexadecimal text, looking up the high half of each before the low, so 0x2F gives
 * "2f".
 */
#include "platform/crypto/Bytes.hpp"

namespace platform::crypto {

std::string hexString(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

} // namespace platform::crypto
