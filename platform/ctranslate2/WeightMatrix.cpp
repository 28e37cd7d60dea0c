/*
 * Checks and keeps a model's weight matrix in its stored type, and multiplies batches of input
 * vectors by it. The constructor admits only shapes and scales that the products can handle, so
 * the later code reads the shared bytes without checking them again. A product takes one of two
 * paths: int8 weights go to an integer kernel together with quantized inputs, while float weights
 * are split over the pool by output column, with bias and relu applied afterwards.
 */
#include "platform/ctranslate2/WeightMatrix.hpp"

#include "platform/accelerate/ComputePool.hpp"
#include "platform/accelerate/Float16.hpp"
#include "platform/accelerate/Gemm.hpp"
#include "platform/accelerate/Int8Gemm.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace platform::ctranslate2 {
namespace {

namespace acc = platform::accelerate;

// float16 rows are widened this many at a time, so a block's float copy stays in the cache.
constexpr std::size_t widenedRows = 32;
// Output columns per part of a float product, at least.
constexpr std::size_t minimumColumnsPerPart = 64;

// Weights are recovered by dividing by these scales, so a zero, a NaN or an infinity would spoil a
// whole output column. The shape has to be exactly one dimension of `rows` entries.
void checkScales(const Variable& scale, std::size_t rows) {
    if (scale.type != DataType::float32 || scale.shape != std::vector<std::size_t>{rows})
        throw std::invalid_argument("has scales of " + std::string(dataTypeName(scale.type)) + " " + scale.shapeText() +
                                    ", expected float32 [" + std::to_string(rows) + "]");
    const float* values = scale.data<float>();
    for (std::size_t i = 0; i < rows; ++i)
        if (!std::isfinite(values[i]) || values[i] <= 0.0f)
            throw std::invalid_argument("has scale " + std::to_string(values[i]) + " for row " + std::to_string(i) +
                                        ", not a finite number above 0");
}

// Columns [first, last) of C (row stride `rows`) = A * B^T, where `b` points at the float32 row
// `first` of the weights; on the calling thread.
void floatBlock(const float* a, std::size_t count, const float* b, std::size_t columns, std::size_t rows,
                std::size_t first, std::size_t last, float* c) {
    acc::GemmArguments g;
    g.transposeB = acc::Transpose::yes;
    // The casts to int cannot overflow: the constructor bounds rows and columns by INT_MAX, and
    // multiply() bounds count.
    g.m = static_cast<int>(count);
    g.n = static_cast<int>(last - first);
    g.k = static_cast<int>(columns);
    g.a = a;
    g.lda = g.k;
    g.b = b;
    g.ldb = g.k;
    // Shifting the output by `first` while keeping the full row stride lets several blocks fill
    // separate columns of the same result.
    g.c = c + first;
    g.ldc = static_cast<int>(rows);
    acc::gemm(g);
}

} // namespace

WeightMatrix::WeightMatrix(const Variable& weight, const Variable* scale) : type_(weight.type), data_(weight.bytes) {
    if (weight.shape.size() != 2) throw std::invalid_argument("has shape " + weight.shapeText() + ", not a matrix");
    rows_ = weight.shape[0];
    columns_ = weight.shape[1];
    // The kernels take int dimensions, hence the upper bound. Refusing zero columns also protects
    // the division by columns_ in multiply().
    if (rows_ == 0 || columns_ == 0 || rows_ > INT_MAX || columns_ > INT_MAX)
        throw std::invalid_argument("has shape " + weight.shapeText() + ", which this runtime cannot multiply");
    switch (type_) {
    case DataType::float32:
    case DataType::float16: break;
    case DataType::int8:
        // Only int8 needs scales; for the float types a scale passed in is ignored.
        if (!scale) throw std::invalid_argument("is int8 without its _scale variable");
        checkScales(*scale, rows_);
        scales_ = scale->bytes;
        break;
    default:
        throw std::invalid_argument("is stored as " + std::string(dataTypeName(type_)) +
                                    "; weights must be float32, float16 or int8");
    }
}

// A default-constructed matrix holds no bytes and reports 0. Matrices that share bytes each report
// them in full, so a sum over them counts those bytes more than once.
std::size_t WeightMatrix::storedBytes() const { return (data_ ? data_->size() : 0) + (scales_ ? scales_->size() : 0); }

// The index is not checked, so `row` must be below rows(). For int8, a stored 50 with a row scale
// of 100 comes out as 0.5.
void WeightMatrix::row(std::size_t row, float* out) const {
    const auto offset = row * columns_;
    switch (type_) {
    case DataType::float32: {
        const auto* values = reinterpret_cast<const float*>(data_->data()) + offset;
        std::copy(values, values + columns_, out);
        return;
    }
    case DataType::float16: {
        const auto* values = reinterpret_cast<const std::uint16_t*>(data_->data()) + offset;
        acc::convertHalfToFloat({values, columns_}, {out, columns_});
        return;
    }
    default: {
        const auto* values = reinterpret_cast<const std::int8_t*>(data_->data()) + offset;
        const float scale = reinterpret_cast<const float*>(scales_->data())[row];
        for (std::size_t i = 0; i < columns_; ++i)
            out[i] = static_cast<float>(values[i]) / scale;
    }
    }
}

void WeightMatrix::multiply(acc::ComputePool& pool, const float* x, std::size_t count, float* y, const float* bias,
                            bool relu) const {
    if (count == 0) return;
    // Keeps count * columns_ within int. With 512 columns, at most 4194303 vectors pass. Dividing
    // avoids the overflow that multiplying first could cause.
    if (count > INT_MAX / columns_) throw std::invalid_argument("too many input vectors for one product");
    // The integer kernel receives bias and relu itself, so this path skips the loop below.
    if (type_ == DataType::int8) return multiplyInt8(pool, x, count, y, bias, relu);
    multiplyFloat(pool, x, count, y);
    if (!bias && !relu) return;
    // Bias is added before the clamp at zero, since relu applies to the finished sum.
    for (std::size_t i = 0; i < count; ++i) {
        float* out = y + i * rows_;
        for (std::size_t j = 0; j < rows_; ++j) {
            const float value = out[j] + (bias ? bias[j] : 0.0f);
            out[j] = relu ? std::max(value, 0.0f) : value;
        }
    }
}

void WeightMatrix::multiplyFloat(acc::ComputePool& pool, const float* x, std::size_t count, float* y) const {
    // Small matrices stay in one part. With 8 threads, 100 rows give 1 part, while 1000 rows would
    // allow 15 and are held to 8, each of 125 rows.
    const auto parts =
        std::clamp<std::size_t>(rows_ / minimumColumnsPerPart, 1, static_cast<std::size_t>(pool.threadCount()));
    const auto perPart = (rows_ + parts - 1) / parts;
    pool.parallelFor(parts, [&](std::size_t part) {
        const auto first = part * perPart;
        const auto last = std::min(rows_, first + perPart);
        // Rounding perPart up can leave trailing parts with nothing: 6401 rows in 100 parts take
        // 65 each, so the last part would start at 6435. Without this return, last - first would
        // wrap around.
        if (first >= last) return;
        if (type_ == DataType::float32) {
            const auto* weights = reinterpret_cast<const float*>(data_->data()) + first * columns_;
            floatBlock(x, count, weights, columns_, rows_, first, last, y);
            return;
        }
        // float16 stays float16 in memory: each block of rows is widened just before its product.
        std::vector<float> widened(std::min(widenedRows, last - first) * columns_);
        // The buffer belongs to this part alone and is reused for each block, so threads share no
        // scratch memory and at most 32 widened rows exist per part.
        for (auto block = first; block < last; block += widenedRows) {
            const auto end = std::min(last, block + widenedRows);
            for (auto r = block; r < end; ++r)
                row(r, widened.data() + (r - block) * columns_);
            // The buffer starts at row `block`, so that is passed as the first column to write,
            // not the part's own start.
            floatBlock(x, count, widened.data(), columns_, rows_, block, end, y);
        }
    });
}

void WeightMatrix::multiplyInt8(acc::ComputePool& pool, const float* x, std::size_t count, float* y, const float* bias,
                                bool relu) const {
    std::vector<std::int8_t> quantized(count * columns_);
    std::vector<float> scales(count);
    // Fills one scale per input vector, so a vector with large values does not cost the others
    // precision.
    acc::quantizeRows({x, count * columns_}, static_cast<int>(count), static_cast<int>(columns_), quantized, scales);
    acc::Int8GemmArguments g;
    g.m = static_cast<int>(count);
    g.n = static_cast<int>(rows_);
    g.k = static_cast<int>(columns_);
    g.a = quantized.data();
    g.aScales = scales.data();
    g.b = reinterpret_cast<const std::int8_t*>(data_->data());
    // These are the same divisors that row() uses, one per output column of the product.
    g.bScales = reinterpret_cast<const float*>(scales_->data());
    g.bias = bias;
    g.c = y;
    g.ldc = g.n;
    g.relu = relu;
    acc::int8Gemm(pool, g);
}

} // namespace platform::ctranslate2
