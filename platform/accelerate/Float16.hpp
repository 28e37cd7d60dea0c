#pragma once

#include <cstdint>
#include <span>

// IEEE 754 binary16 ("half precision") conversion. Float to half rounds to nearest, ties to
// even; overflow gives infinity, tiny values become subnormals or signed zero, NaN stays NaN
// (quiet, with the top payload bits kept). Half to float is exact, NaNs again made quiet with
// their payload kept. All functions are pure; the bulk forms run the processor's own
// conversion where it has one (HalfConverter).
namespace platform::accelerate {

std::uint16_t floatToHalf(float value);
// Rounds once from the double (going through float first could round twice).
std::uint16_t doubleToHalf(double value);
float halfToFloat(std::uint16_t bits);

// Bulk forms: convert every element of `source` into the element of `destination` at the same
// position. Throws std::length_error when `destination` is shorter than `source`.
void convertFloatToHalf(std::span<const float> source, std::span<std::uint16_t> destination);
void convertHalfToFloat(std::span<const std::uint16_t> source, std::span<float> destination);
// Each value becomes the float of its nearest half, as a half-precision result holds it.
void roundToHalf(std::span<float> values);

} // namespace platform::accelerate
