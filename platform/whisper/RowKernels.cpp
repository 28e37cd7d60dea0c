#include "platform/whisper/RowKernels.hpp"

#include "platform/accelerate/Float16.hpp"

#include <algorithm>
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

} // namespace

const RowKernels& RowKernels::portable() {
    static const RowKernels kernels{dotPortable,    weightedSumPortable,  expandPortable, toHalfPortable,
                                    sumExpPortable, exponentialsPortable, "portable"};
    return kernels;
}

const RowKernels& RowKernels::best() {
    static const RowKernels& chosen = avx512() ? *avx512() : avx2() ? *avx2() : portable();
    return chosen;
}

} // namespace platform::whisper
