#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform::whisper {

// Element types of the tensors in a model file, with their numbers in the file. The block
// types store 32 values per block: a half-precision scale (and minimum for the "_1" kinds)
// followed by 4, 5 or 8 bits per value.
//
// q5_1_planar is the runtime's own layout of q5_1, never found in a file: four q5_1 blocks
// (128 values) in the same 96 bytes, arranged for products that widen two whole blocks into
// bytes in two or three instructions: 64 bytes whose low four bits are the low four bits of
// value i of blocks 0 and 1 (byte i, i < 64) and whose high four bits those of value i of
// blocks 2 and 3, then the four blocks' 32-bit words of fifth bits, their four scales and their
// four minima.
enum class TensorType : std::int32_t {
    f32 = 0,
    f16 = 1,
    q4_0 = 2,
    q4_1 = 3,
    q5_0 = 6,
    q5_1 = 7,
    q8_0 = 8,
    q5_1_planar = 1007
};

std::optional<TensorType> tensorTypeFromRaw(std::int32_t raw);
std::string_view tensorTypeName(TensorType type);
// Values per block: 1 for the plain types, 32 for the block types, 128 for q5_1_planar.
constexpr std::size_t tensorTypeBlockValues(TensorType type) {
    return type == TensorType::f32 || type == TensorType::f16 ? 1 : type == TensorType::q5_1_planar ? 128 : 32;
}
// Bytes per block: the float16 scale, the float16 minimum of the "_1" kinds, the 32 fifth bits
// of the 5-bit kinds, then the values.
constexpr std::size_t tensorTypeBlockBytes(TensorType type) {
    switch (type) {
    case TensorType::f32: return 4;
    case TensorType::f16: return 2;
    case TensorType::q4_0: return 2 + 16;
    case TensorType::q4_1: return 2 + 2 + 16;
    case TensorType::q5_0: return 2 + 4 + 16;
    case TensorType::q5_1: return 2 + 2 + 4 + 16;
    case TensorType::q8_0: return 2 + 32;
    case TensorType::q5_1_planar: return std::size_t{4} * (2 + 2 + 4 + 16);
    }
    return 0;
}

// Converts `out.size()` values (a multiple of the block size) stored as `type` in `in`,
// which must hold exactly their bytes.
void dequantize(TensorType type, std::span<const std::byte> in, std::span<float> out);

// Rearranges q5_1 blocks, a multiple of four, into q5_1_planar: `out` is as long as `in`, and
// holds the same values.
void packPlanarQ5_1(std::span<const std::byte> in, std::span<std::byte> out);

} // namespace platform::whisper
