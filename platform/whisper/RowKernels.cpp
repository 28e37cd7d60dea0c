#include "platform/whisper/RowKernels.hpp"

#include "platform/accelerate/Float16.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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

void quantizePortable(const float* x, int columns, Q8Block* out) {
    for (int first = 0; first < columns; first += 32, ++out) {
        float largest = 0.0f, sum = 0.0f;
        for (int i = 0; i < 32; ++i) {
            largest = std::max(largest, std::fabs(x[first + i]));
            sum += x[first + i];
        }
        out->sum = sum;
        if (!std::isfinite(sum) || !std::isfinite(largest)) {
            *out = Q8Block{std::numeric_limits<float>::quiet_NaN(), sum, {}};
            continue;
        }
        out->scale = largest / 127.0f;
        const float inverse = largest > 0.0f ? 127.0f / largest : 0.0f;
        for (int i = 0; i < 32; ++i)
            out->values[i] = static_cast<std::int8_t>(std::nearbyint(x[first + i] * inverse));
    }
}

// Block b's 32 values as integers (the centred kinds already centred), into `values`.
void blockIntegers(TensorType type, const std::byte* block, int* values) {
    float expanded[32];
    // The stored integers are the values at scale 1 and minimum 0: expand a copy of the block
    // with those, which is exact.
    std::byte unit[34];
    std::memcpy(unit, block, tensorTypeBlockBytes(type));
    const std::uint16_t one = accelerate::floatToHalf(1.0f), zero = 0;
    std::memcpy(unit, &one, sizeof one);
    if (type == TensorType::q4_1 || type == TensorType::q5_1) std::memcpy(unit + 2, &zero, sizeof zero);
    dequantize(type, {unit, tensorTypeBlockBytes(type)}, expanded);
    for (int i = 0; i < 32; ++i)
        values[i] = static_cast<int>(expanded[i]);
}

void dotQ8Portable(TensorType type, const std::byte* data, std::size_t rowBytes, int rows, int columns,
                   const Q8Block* x, float* y) {
    if (tensorTypeBlockValues(type) == 1) { // no blocks to multiply
        std::fill(y, y + rows, std::numeric_limits<float>::quiet_NaN());
        return;
    }
    const bool hasMinimum = type == TensorType::q4_1 || type == TensorType::q5_1;
    const std::size_t blockBytes = tensorTypeBlockBytes(type);
    for (int r = 0; r < rows; ++r) {
        const std::byte* block = data + rowBytes * static_cast<std::size_t>(r);
        float sum = 0.0f;
        for (int b = 0; b < columns / 32; ++b, block += blockBytes) {
            int values[32];
            blockIntegers(type, block, values);
            std::int32_t products = 0;
            for (int i = 0; i < 32; ++i)
                products += values[i] * x[b].values[i];
            std::uint16_t scale;
            std::memcpy(&scale, block, sizeof scale);
            sum += accelerate::halfToFloat(scale) * x[b].scale * static_cast<float>(products);
            if (hasMinimum) {
                std::uint16_t minimum;
                std::memcpy(&minimum, block + 2, sizeof minimum);
                sum += accelerate::halfToFloat(minimum) * x[b].sum;
            }
        }
        y[r] = sum;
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

} // namespace

const RowKernels& RowKernels::portable() {
    static const RowKernels kernels{dotPortable,    quantizePortable, dotQ8Portable,  weightedSumPortable,
                                    expandPortable, toHalfPortable,   sumExpPortable, "portable"};
    return kernels;
}

const RowKernels& RowKernels::best() {
    static const RowKernels& chosen = avx2() ? *avx2() : portable();
    return chosen;
}

} // namespace platform::whisper
