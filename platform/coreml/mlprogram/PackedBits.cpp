/*
 * Unpacks elements of 1 to 8 bits into 32-bit integers, locating each by its bit position in the
 * stream.
 */
#include "platform/coreml/mlprogram/PackedBits.hpp"

#include <stdexcept>

namespace platform::coreml::mlprogram {

void unpackBits(std::span<const std::byte> packed, int bits, bool isSigned, std::span<std::int32_t> into,
                std::size_t first) {
    if (bits < 1 || bits > 8) throw std::invalid_argument("unpackBits takes 1 to 8 bits");
    if (packed.size() * 8 < (first + into.size()) * static_cast<std::size_t>(bits))
        throw std::length_error("unpackBits: too few packed bytes");
    const auto mask = (1u << bits) - 1;
    for (std::size_t i = 0; i < into.size(); ++i) {
        const auto bit = (first + i) * static_cast<std::size_t>(bits);
        const auto byte = bit / 8;
        // Two bytes always cover an element of up to 8 bits. With 3 bits, element 2 starts at bit
        // 6, so it takes the top two bits of byte 0 and the lowest bit of byte 1.
        unsigned window = static_cast<unsigned>(packed[byte]);
        if (byte + 1 < packed.size()) window |= static_cast<unsigned>(packed[byte + 1]) << 8;
        auto value = static_cast<std::int32_t>((window >> (bit % 8)) & mask);
        // A set top bit means a negative number: 4-bit 15 becomes 15 - 16 = -1.
        if (isSigned && (value >> (bits - 1)) != 0) value -= static_cast<std::int32_t>(1u << bits);
        into[i] = value;
    }
}

} // namespace platform::coreml::mlprogram
