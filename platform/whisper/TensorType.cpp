/*
 * Turns stored tensor data into floats and rearranges q5_1 blocks into a planar layout. Quantized
 * values come in blocks of 32 that share a half-precision scale and, for some kinds, a minimum.
 * The dequantize function picks a decoder by type, and each decoder walks whole blocks and writes
 * its values in order. The packing function and the planar decoder share one set of byte offsets,
 * so a change to the layout must be made in both.
 */
#include "platform/whisper/TensorType.hpp"

#include "platform/accelerate/Float16.hpp"

#include <cassert>
#include <cstring>

namespace platform::whisper {
namespace {

using accelerate::halfToFloat;

constexpr std::size_t blockValues = 32;

std::uint16_t readU16(const std::byte* p) {
    std::uint16_t value;
    // Copied bytewise because a field inside a block need not be aligned for its type.
    std::memcpy(&value, p, sizeof value);
    return value;
}

std::uint32_t readU32(const std::byte* p) {
    std::uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Low nibble of byte j is value j, high nibble value j + 16; for the 5-bit kinds the fifth
// bit of value i is bit i of a 32-bit word.
template <bool hasMinimum, bool fiveBits> void dequantizeNibbles(std::span<const std::byte> in, std::span<float> out) {
    // Scale, optional minimum, optional fifth bits, then 16 nibble bytes: 18 bytes for q4_0, 20
    // for q4_1, 22 for q5_0 and 24 for q5_1.
    const std::size_t bytes = 2 + (hasMinimum ? 2 : 0) + (fiveBits ? 4 : 0) + blockValues / 2;
    for (std::size_t block = 0; block < out.size() / blockValues; ++block) {
        const std::byte* p = in.data() + block * bytes;
        const float scale = halfToFloat(readU16(p));
        const float minimum = hasMinimum ? halfToFloat(readU16(p + 2)) : 0.0f;
        p += hasMinimum ? 4 : 2;
        const std::uint32_t high = fiveBits ? readU32(p) : 0;
        if (fiveBits) p += 4;
        // Without a minimum the stored number is biased: 4 bits cover -8 to 7 and 5 bits -16 to
        // 15. With one, it counts up from the minimum.
        const int offset = hasMinimum ? 0 : (fiveBits ? 16 : 8);
        float* values = out.data() + block * blockValues;
        for (std::size_t j = 0; j < blockValues / 2; ++j) {
            const auto byte = std::to_integer<unsigned>(p[j]);
            unsigned low = byte & 0xF, upper = byte >> 4;
            if (fiveBits) {
                low |= ((high >> j) & 1u) << 4;
                upper |= ((high >> (j + 16)) & 1u) << 4;
            }
            // For q4_0, nibble 3 with scale 0.5 gives (3 - 8) * 0.5 = -2.5.
            values[j] = static_cast<float>(static_cast<int>(low) - offset) * scale + minimum;
            values[j + 16] = static_cast<float>(static_cast<int>(upper) - offset) * scale + minimum;
        }
    }
}

// Byte offsets within a q5_1 block, and within a group of four in q5_1_planar.
constexpr std::size_t q5_1Bytes = 24, q5_1FifthBits = 4, q5_1Nibbles = 8;
// A group is 64 nibble bytes, 16 of fifth bits, 8 of scales and 8 of minima: 96 bytes, the size of
// four q5_1 blocks.
constexpr std::size_t planarFifthBits = 64, planarScales = 80, planarMinima = 88;

void dequantizePlanar(std::span<const std::byte> in, std::span<float> out) {
    constexpr std::size_t groupValues = 4 * blockValues;
    for (std::size_t group = 0; group < out.size() / groupValues; ++group) {
        const std::byte* p = in.data() + group * 4 * q5_1Bytes;
        for (std::size_t k = 0; k < 4; ++k) {
            const float scale = halfToFloat(readU16(p + planarScales + 2 * k));
            const float minimum = halfToFloat(readU16(p + planarMinima + 2 * k));
            const std::uint32_t high = readU32(p + planarFifthBits + 4 * k);
            float* values = out.data() + group * groupValues + k * blockValues;
            for (std::size_t i = 0; i < blockValues; ++i) {
                // Blocks 0 and 2 share the first 32 bytes, 1 and 3 the next 32; the lower block
                // number has the low nibble. Value 5 of block 2 is thus the high nibble of byte 5.
                const unsigned nibbles = std::to_integer<unsigned>(p[32 * (k % 2) + i]) >> (4 * (k / 2));
                const unsigned value = (nibbles & 0xFu) | (((high >> i) & 1u) << 4);
                values[i] = static_cast<float>(static_cast<int>(value)) * scale + minimum;
            }
        }
    }
}

void dequantizeQ8(std::span<const std::byte> in, std::span<float> out) {
    const std::size_t bytes = 2 + blockValues;
    for (std::size_t block = 0; block < out.size() / blockValues; ++block) {
        const std::byte* p = in.data() + block * bytes;
        const float scale = halfToFloat(readU16(p));
        for (std::size_t j = 0; j < blockValues; ++j) {
            // The cast to a signed byte makes 0xFF read as -1, not 255.
            out[block * blockValues + j] = static_cast<float>(static_cast<std::int8_t>(p[2 + j])) * scale;
        }
    }
}

} // namespace

std::optional<TensorType> tensorTypeFromRaw(std::int32_t raw) {
    switch (raw) {
    case 0: return TensorType::f32;
    case 1: return TensorType::f16;
    case 2: return TensorType::q4_0;
    case 3: return TensorType::q4_1;
    case 6: return TensorType::q5_0;
    case 7: return TensorType::q5_1;
    case 8: return TensorType::q8_0;
    // Unlisted numbers, 4 and 5 among them, are refused. No number yields q5_1_planar, so that
    // type cannot come from a raw value.
    default: return std::nullopt;
    }
}

std::string_view tensorTypeName(TensorType type) {
    switch (type) {
    case TensorType::f32: return "f32";
    case TensorType::f16: return "f16";
    case TensorType::q4_0: return "q4_0";
    case TensorType::q4_1: return "q4_1";
    case TensorType::q5_0: return "q5_0";
    case TensorType::q5_1: return "q5_1";
    case TensorType::q8_0: return "q8_0";
    case TensorType::q5_1_planar: return "q5_1_planar";
    }
    // Reached only by a value outside the enum, such as one made by a cast.
    return "?";
}

void dequantize(TensorType type, std::span<const std::byte> in, std::span<float> out) {
    // The decoders drop a partial last block and do not check the input's length, so the caller
    // must pass matching sizes; these asserts vanish when NDEBUG is defined.
    assert(out.size() % tensorTypeBlockValues(type) == 0);
    assert(in.size() == out.size() / tensorTypeBlockValues(type) * tensorTypeBlockBytes(type));
    switch (type) {
    case TensorType::f32: std::memcpy(out.data(), in.data(), in.size()); return;
    case TensorType::f16:
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = halfToFloat(readU16(in.data() + 2 * i));
        return;
    case TensorType::q4_0: dequantizeNibbles<false, false>(in, out); return;
    case TensorType::q4_1: dequantizeNibbles<true, false>(in, out); return;
    case TensorType::q5_0: dequantizeNibbles<false, true>(in, out); return;
    case TensorType::q5_1: dequantizeNibbles<true, true>(in, out); return;
    case TensorType::q8_0: dequantizeQ8(in, out); return;
    case TensorType::q5_1_planar: dequantizePlanar(in, out); return;
    }
}

void packPlanarQ5_1(std::span<const std::byte> in, std::span<std::byte> out) {
    // Input and output must not overlap: block 0's fifth bits go to bytes 64 to 67 of the group,
    // where block 2, at bytes 48 to 71, is still to be read.
    assert(in.size() == out.size() && in.size() % (4 * q5_1Bytes) == 0);
    for (std::size_t group = 0; group < in.size() / (4 * q5_1Bytes); ++group) {
        const std::byte* from = in.data() + group * 4 * q5_1Bytes;
        std::byte* to = out.data() + group * 4 * q5_1Bytes;
        // Starts at zero for each group because two blocks are ORed into each byte.
        unsigned char nibbles[2 * blockValues] = {};
        for (std::size_t k = 0; k < 4; ++k) {
            const std::byte* block = from + k * q5_1Bytes;
            unsigned char* values = nibbles + blockValues * (k % 2);
            const unsigned shift = 4 * (k / 2);
            for (std::size_t j = 0; j < blockValues / 2; ++j) {
                const auto byte = std::to_integer<unsigned>(block[q5_1Nibbles + j]);
                // Undoes the q5_1 pairing of values j and j + 16, giving each value its own byte
                // position. With nibble 9 from block 0 and 4 from block 2, the byte becomes 0x49.
                values[j] = static_cast<unsigned char>(values[j] | (byte & 0xFu) << shift);
                values[j + 16] = static_cast<unsigned char>(values[j + 16] | (byte >> 4) << shift);
            }
            // Fifth bits, scale and minimum are moved unchanged, so unpacking gives the same
            // floats as the original block.
            std::memcpy(to + planarFifthBits + 4 * k, block + q5_1FifthBits, 4);
            std::memcpy(to + planarScales + 2 * k, block, 2);
            std::memcpy(to + planarMinima + 2 * k, block + 2, 2);
        }
        std::memcpy(to, nibbles, sizeof nibbles);
    }
}

} // namespace platform::whisper
