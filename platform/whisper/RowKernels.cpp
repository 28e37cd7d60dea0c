#include "platform/whisper/RowKernels.hpp"

#include "platform/accelerate/Float16.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace platform::whisper {
namespace {

std::size_t storedBytes(TensorType type, std::size_t count) {
    return count / tensorTypeBlockValues(type) * tensorTypeBlockBytes(type);
}

void expandPortable(TensorType type, const std::byte* data, std::size_t count, float* out) {
    dequantize(type, {data, storedBytes(type, count)}, {out, count});
}

// Rows are expanded in pieces of this many values (a multiple of every block size) and dotted in float32.
constexpr int pieceValues = 256;

void dotPortable(TensorType type, const std::byte* data, std::size_t rowBytes, int rows, int columns, const float* x,
                 float* y) {
    float piece[pieceValues];
    for (int r = 0; r < rows; ++r) {
        const std::byte* row = data + rowBytes * static_cast<std::size_t>(r);
        float sum = 0.0f;
        for (int first = 0; first < columns; first += pieceValues) {
            const int count = std::min(pieceValues, columns - first);
            expandPortable(type, row + storedBytes(type, static_cast<std::size_t>(first)),
                           static_cast<std::size_t>(count), piece);
            for (int i = 0; i < count; ++i)
                sum += piece[i] * x[first + i];
        }
        y[r] = sum;
    }
}

void dotPlanarPortable(const std::byte* data, std::size_t rowBytes, int rows, int columns, const float* x,
                       const std::uint16_t*, const float*, float* y) {
    dotPortable(TensorType::q5_1_planar, data, rowBytes, rows, columns, x, y);
}

// Rounds to bfloat16 as the processor's conversion does: ties to even, values below the normal
// range to zero, NaNs kept quiet.
std::uint16_t toBfloat16(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    if ((bits & 0x7F800000u) == 0) return static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
    return static_cast<std::uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

constexpr float largestBfloat16 = 0x1.fep127f;

float fromBfloat16(std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

void splitPortable(const float* x, std::size_t count, std::uint16_t* parts, float* sums) {
    constexpr std::size_t block = 32;
    for (std::size_t b = 0; b < count / block; ++b, x += block, parts += 3 * block) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < block; ++i) {
            sum += x[i];
            float rest = x[i];
            for (std::size_t level = 0; level < 3; ++level) {
                // The high part of a value near the float32 limit is the largest bfloat16, not
                // an infinity its rounding would reach.
                const std::uint16_t part =
                    toBfloat16(level == 0 ? std::clamp(rest, -largestBfloat16, largestBfloat16) : rest);
                parts[level * block + i] = part;
                rest -= fromBfloat16(part);
            }
        }
        sums[b] = sum;
    }
}

void weightedSumPortable(const std::uint16_t* rows, std::size_t rowStride, int count, int columns, const float* weights,
                         float* out) {
    for (int r = 0; r < count; ++r) {
        const std::uint16_t* row = rows + rowStride * static_cast<std::size_t>(r);
        for (int c = 0; c < columns; ++c)
            out[c] += weights[r] * accelerate::halfToFloat(row[c]);
    }
}

void toHalfPortable(const float* source, std::size_t count, std::uint16_t* out) {
    accelerate::convertFloatToHalf({source, count}, {out, count});
}

double sumExpPortable(const float* values, std::size_t count, float shift) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i)
        sum += std::exp(values[i] - shift);
    return sum;
}

double exponentialsPortable(float* values, std::size_t count, float shift) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = std::exp(values[i] - shift);
        sum += values[i];
    }
    return sum;
}

void geluPortable(float* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        values[i] = 0.5f * values[i] * (1.0f + std::erf(values[i] * static_cast<float>(M_SQRT1_2)));
}

} // namespace

const RowKernels& RowKernels::portable() {
    static const RowKernels kernels{dotPortable,    dotPlanarPortable, splitPortable,  weightedSumPortable,
                                    expandPortable, toHalfPortable,    sumExpPortable, exponentialsPortable,
                                    geluPortable,   "portable",        false};
    return kernels;
}

const RowKernels& RowKernels::best() {
    static const RowKernels& chosen = avx512Bf16() ? *avx512Bf16()
                                      : avx512()   ? *avx512()
                                      : avx2()     ? *avx2()
                                                   : portable();
    return chosen;
}

} // namespace platform::whisper
