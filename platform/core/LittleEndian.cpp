/*
 * Builds fixed-width numbers from bytes by shifting, so neither the host's byte order nor the
 * alignment of the offset matters. The single-value readers go through unsignedAt, which checks
 * the range before composing; signed and float readers reinterpret the unsigned result of the same
 * width. f32Array checks its whole range once and then composes each element unchecked.
 */
#include "platform/core/LittleEndian.hpp"

#include <bit>
#include <stdexcept>
#include <string>

namespace platform::littleEndian {
namespace {

// The unsigned number of `width` bytes at `offset`, low byte first; the caller checked the span.
template <std::size_t width>
requires(width >= 1 && width <= 8) std::uint64_t composed(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint64_t value = 0;
    // For width 2, the bytes 34 12 (hex) give 0x34 | 0x12 << 8 = 0x1234. Each byte is widened
    // before its shift, which reaches 56 for width 8.
    for (std::size_t index = 0; index < width; ++index)
        value |= std::uint64_t{bytes[offset + index]} << (8 * index);
    return value;
}

template <std::size_t width> std::uint64_t unsignedAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    requireInside(bytes, offset, 1, width);
    return composed<width>(bytes, offset);
}

} // namespace

void requireInside(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t count, std::size_t width) {
    // The first test keeps the subtraction from wrapping, and dividing rather than multiplying
    // keeps a huge count from overflowing. With 10 bytes, offset 4 and width 4, (10 - 4) / 4 = 1,
    // so a count of 2 throws. `width` must not be 0.
    if (offset > bytes.size() || count > (bytes.size() - offset) / width) {
        throw std::out_of_range("little-endian read of " + std::to_string(count) + " x " + std::to_string(width) +
                                " bytes at offset " + std::to_string(offset) + " of " + std::to_string(bytes.size()));
    }
}

std::uint16_t u16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(unsignedAt<2>(bytes, offset));
}
std::int16_t i16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::int16_t>(u16(bytes, offset));
}
std::uint32_t u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(unsignedAt<4>(bytes, offset));
}
std::int32_t i32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::int32_t>(u32(bytes, offset));
}
std::uint64_t u64(std::span<const std::uint8_t> bytes, std::size_t offset) { return unsignedAt<8>(bytes, offset); }
std::int64_t i64(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::int64_t>(u64(bytes, offset));
}
float f32(std::span<const std::uint8_t> bytes, std::size_t offset) { return std::bit_cast<float>(u32(bytes, offset)); }

std::vector<float> f32Array(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t count) {
    // Comes before the allocation, so an oversized count throws without requesting the memory.
    requireInside(bytes, offset, count, 4);
    std::vector<float> values(count);
    for (std::size_t index = 0; index < count; ++index)
        values[index] = std::bit_cast<float>(static_cast<std::uint32_t>(composed<4>(bytes, offset + 4 * index)));
    return values;
}

} // namespace platform::littleEndian
