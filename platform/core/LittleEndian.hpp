#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Little-endian numbers read from file bytes, whatever the host's byte order. Every read checks
// that its bytes lie inside the span and throws std::out_of_range otherwise, so a reader whose
// own size checks miss a case fails instead of reading past the end. Readers still check their
// sections themselves first, with the error texts of their formats. Stateless; thread-safe.
namespace platform::littleEndian {

// The same bytes as the readers below take them, for callers that hold std::byte.
inline std::span<const std::uint8_t> octets(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Throws std::out_of_range unless `count` items of `width` bytes from `offset` lie inside `bytes`.
void requireInside(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t count, std::size_t width);

std::uint16_t u16(std::span<const std::uint8_t> bytes, std::size_t offset);
std::int16_t i16(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint32_t u32(std::span<const std::uint8_t> bytes, std::size_t offset);
std::int32_t i32(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint64_t u64(std::span<const std::uint8_t> bytes, std::size_t offset);
std::int64_t i64(std::span<const std::uint8_t> bytes, std::size_t offset);
// An IEEE 754 single-precision float, bit for bit (NaN payloads and infinities included).
float f32(std::span<const std::uint8_t> bytes, std::size_t offset);
// `count` consecutive floats starting at `offset`, checked as one span before any is read.
std::vector<float> f32Array(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t count);

} // namespace platform::littleEndian
