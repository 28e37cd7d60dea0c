/*
 * Plain C++ versions of the row kernels, and the choice of the set the program runs. Rows are
 * multiplied by expanding them to float32 in pieces on the stack, and the planar product takes the
 * same path, reading the vector itself rather than its digits. The split still writes digits,
 * scales and sums in the layout that the integer products read. The kernels keep no state between
 * calls; the chosen set is fixed on first use.
 */
#include "platform/whisper/RowKernels.hpp"

#include "platform/accelerate/Float16.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::whisper {
namespace {

// Divides before multiplying, so `count` must be whole blocks: a partial block would be dropped
// from the size.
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
            // `first` is a multiple of 256, hence of every block size, so the byte offset falls
            // exactly on a block boundary. Only the last piece can be shorter.
            expandPortable(type, row + storedBytes(type, static_cast<std::size_t>(first)),
                           static_cast<std::size_t>(count), piece);
            for (int i = 0; i < count; ++i)
                sum += piece[i] * x[first + i];
        }
        y[r] = sum;
    }
}

void dotPlanarPortable(const std::byte* data, std::size_t rowBytes, int rows, int columns, const float* x,
                       const std::int8_t*, const float*, const float*, float* y) {
    dotPortable(TensorType::q5_1_planar, data, rowBytes, rows, columns, x, y);
}

// X as three signed 8-bit digits, X = 65536 high + 256 middle + low.
void putDigits(std::int32_t value, std::int8_t* high, std::int8_t* middle, std::int8_t* low) {
    // Maps the low byte to -128..127, so subtracting it leaves an exact multiple of 256 and the
    // division is exact for negative values too. For 200 the low digit is -56 and the rest 1,
    // giving middle 1 and high 0: 256 - 56 = 200.
    const auto lowest = [](std::int32_t v) { return ((v + 128) & 255) - 128; };
    const std::int32_t l = lowest(value), rest = (value - l) / 256, m = lowest(rest);
    *low = static_cast<std::int8_t>(l);
    *middle = static_cast<std::int8_t>(m);
    *high = static_cast<std::int8_t>((rest - m) / 256);
}

void splitPortable(const float* x, std::size_t count, std::int8_t* digits, float* scales, float* sums) {
    constexpr std::size_t block = 32;
    for (std::size_t b = 0; b < count / block; ++b, x += block, digits += 3 * block) {
        float sum = 0.0f, largest = 0.0f;
        bool finite = true;
        for (std::size_t i = 0; i < block; ++i) {
            sum += x[i];
            // Tracked apart from the maximum, because std::max keeps `largest` when compared with
            // a NaN and would hide it.
            finite = finite && std::isfinite(x[i]);
            largest = std::max(largest, std::fabs(x[i]));
        }
        sums[b] = sum;
        // Cleared before the early exit, so a block that is skipped still has defined digits.
        std::fill(digits, digits + 3 * block, std::int8_t{0});
        if (!finite || largest < RowKernels::smallestSplit) {
            scales[b] = finite ? 0.0f : std::numeric_limits<float>::quiet_NaN();
            continue;
        }
        scales[b] = largest / RowKernels::splitRange;
        const float inverse = RowKernels::splitRange / largest;
        for (std::size_t i = 0; i < block; ++i) {
            // nearbyint follows the current rounding mode, by default ties to even, where
            // std::round would take ties away from zero. In a block whose largest magnitude is 2,
            // x = -1 becomes -4161536, stored as high -63, middle -128 and low 0.
            const auto value = static_cast<std::int32_t>(std::nearbyint(x[i] * inverse));
            putDigits(value, digits + i, digits + block + i, digits + 2 * block + i);
        }
    }
}

// Adds to what `out` already holds, so the caller must set its starting values.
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
        // Adds the value as rounded to float32 and stored, so the sum matches what the caller
        // finds in the array.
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
    // The entries are positional and must follow the order of the struct's fields.
    static const RowKernels kernels{dotPortable,    dotPlanarPortable, splitPortable,  weightedSumPortable,
                                    expandPortable, toHalfPortable,    sumExpPortable, exponentialsPortable,
                                    geluPortable,   "portable",        false};
    return kernels;
}

const RowKernels& RowKernels::best() {
    // Tried from most to least specialised; a null means the processor can't run that set, and the
    // portable one always remains.
    static const RowKernels& chosen = avx512Vnni() ? *avx512Vnni()
                                      : avx512()   ? *avx512()
                                      : avx2()     ? *avx2()
                                                   : portable();
    return chosen;
}

} // namespace platform::whisper
