#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Little-endian numbers read from file bytes at an offset the caller has checked to lie inside
// the span (the dictionary readers check their sections once, then read at computed offsets).
namespace norvox::littleEndian {

inline std::uint16_t u16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

inline std::int16_t i16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::int16_t>(u16(bytes, offset));
}

inline std::uint32_t u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

inline std::int32_t i32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::int32_t>(u32(bytes, offset));
}

} // namespace norvox::littleEndian
