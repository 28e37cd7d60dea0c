#include "platform/accelerate/Float16.hpp"

#include "platform/accelerate/HalfConverter.hpp"

#include <bit>
#include <stdexcept>

namespace platform::accelerate {
namespace {

constexpr std::uint64_t doubleSignBit = 0x8000'0000'0000'0000ull;
constexpr std::uint64_t doubleExponentMask = 0x7FF0'0000'0000'0000ull;
constexpr std::uint64_t doubleMantissaMask = 0x000F'FFFF'FFFF'FFFFull;
constexpr std::uint64_t doubleImplicitOne = 0x0010'0000'0000'0000ull;
constexpr int doubleMantissaBits = 52;
constexpr int halfMantissaBits = 10;
constexpr std::uint16_t halfInfinity = 0x7C00u;
constexpr std::uint16_t halfQuietNaN = 0x7E00u;

// Shifts `value` right by `shift` bits, rounding to nearest with ties to even.
std::uint64_t shiftRightRoundingEven(std::uint64_t value, int shift) {
    if (shift <= 0) return value;
    if (shift > 63) return 0;
    const std::uint64_t kept = value >> shift;
    const std::uint64_t remainder = value & ((1ull << shift) - 1u);
    const std::uint64_t half = 1ull << (shift - 1);
    return (remainder > half || (remainder == half && (kept & 1u))) ? kept + 1 : kept;
}

void requireConversionRoom(std::size_t sourceCount, std::size_t destinationCount) {
    if (destinationCount < sourceCount) throw std::length_error("half-precision conversion: destination too short");
}

} // namespace

std::uint16_t doubleToHalf(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits & doubleSignBit) >> 48);
    const std::uint64_t exponentBits = bits & doubleExponentMask;
    const std::uint64_t mantissa = bits & doubleMantissaMask;
    constexpr int dropped = doubleMantissaBits - halfMantissaBits;

    if (exponentBits == doubleExponentMask) {
        if (mantissa == 0) return sign | halfInfinity;
        return sign | halfQuietNaN | static_cast<std::uint16_t>(mantissa >> dropped);
    }
    // The exponent rebiased from double (1023) to half (15).
    const int exponent = static_cast<int>(exponentBits >> doubleMantissaBits) - 1023 + 15;
    if (exponent >= 31) return sign | halfInfinity;
    if (exponent <= 0) {
        // Subnormal half or zero: the implicit one joins the mantissa, shifted into place.
        const std::uint64_t full = mantissa | doubleImplicitOne;
        return sign | static_cast<std::uint16_t>(shiftRightRoundingEven(full, dropped + 1 - exponent));
    }
    // Normal half; a carry out of the rounded mantissa correctly bumps the exponent (up to infinity).
    const std::uint64_t combined = (static_cast<std::uint64_t>(exponent) << doubleMantissaBits) | mantissa;
    return sign | static_cast<std::uint16_t>(shiftRightRoundingEven(combined, dropped));
}

// Float to double is exact, so one rounding step serves both.
std::uint16_t floatToHalf(float value) { return doubleToHalf(static_cast<double>(value)); }

float halfToFloat(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1Fu;
    std::uint32_t mantissa = half & 0x03FFu;

    if (exponent == 0x1F) {
        // Infinity, or a NaN made quiet with its payload kept, as IEEE conversions (and the
        // processor's own) give it.
        const std::uint32_t quiet = mantissa != 0 ? 0x0040'0000u : 0;
        return std::bit_cast<float>(sign | 0x7F80'0000u | quiet | (mantissa << 13));
    }
    if (exponent != 0) return std::bit_cast<float>(sign | ((exponent - 15 + 127) << 23) | (mantissa << 13));
    if (mantissa == 0) return std::bit_cast<float>(sign);
    // Subnormal half: normalise into a float.
    std::uint32_t shift = 0;
    while ((mantissa & 0x0400u) == 0) {
        mantissa <<= 1;
        ++shift;
    }
    mantissa &= 0x03FFu;
    return std::bit_cast<float>(sign | ((127 - 15 + 1 - shift) << 23) | (mantissa << 13));
}

void convertFloatToHalf(std::span<const float> source, std::span<std::uint16_t> destination) {
    requireConversionRoom(source.size(), destination.size());
    HalfConverter::fastest().toHalf(source.data(), source.size(), destination.data());
}

void convertHalfToFloat(std::span<const std::uint16_t> source, std::span<float> destination) {
    requireConversionRoom(source.size(), destination.size());
    HalfConverter::fastest().toFloat(source.data(), source.size(), destination.data());
}

void roundToHalf(std::span<float> values) { HalfConverter::fastest().round(values.data(), values.size()); }

} // namespace platform::accelerate
