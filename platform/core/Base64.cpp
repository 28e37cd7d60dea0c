/*
 * Turns Base64 text into bytes by collecting six bits per character and emitting a byte whenever
 * eight are held.
 */
#include "platform/core/Base64.hpp"

namespace platform {
namespace {

// The 6-bit value of an alphabet character, or -1.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

std::vector<std::uint8_t> Base64::decode(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0; // bits waiting in `bits`
    for (const char c : text) {
        const int value = sextet(c);
        if (value < 0) continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        held += 6;
        // For "TWE=", T and W give 12 bits: 77 goes out and 4 bits stay. E makes 10, so 97 goes
        // out, and the last 2 bits are dropped.
        if (held >= 8) {
            held -= 8;
            bytes.push_back(static_cast<std::uint8_t>((bits >> held) & 0xFF));
        }
    }
    return bytes;
}

} // namespace platform
