#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::coreml::mlprogram {

// Elements [first, first + into.size()) of packed `bits`-bit elements (1 to 8): element i is bits
// [i·bits, i·bits + bits) of the byte stream, from the least significant bit of byte 0 upward; an
// element may straddle two bytes. Signed elements are two's complement. `packed` must hold
// ⌈(first + into.size())·bits / 8⌉ bytes.
void unpackBits(std::span<const std::byte> packed, int bits, bool isSigned, std::span<std::int32_t> into,
                std::size_t first = 0);

} // namespace platform::coreml::mlprogram
