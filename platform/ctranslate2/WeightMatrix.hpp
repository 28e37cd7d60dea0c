#pragma once

#include "platform/ctranslate2/DataType.hpp"
#include "platform/ctranslate2/Variable.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace platform::accelerate {
class ComputePool;
}

namespace platform::ctranslate2 {

// A weight matrix of `rows` outputs by `columns` inputs (the layout of a linear layer and of an
// embedding table), kept in the form the model file stores it: float32, float16, or int8 with one
// float32 scale per row (w = q / scale). Matrices made from aliased variables share their bytes.
// Immutable; every member may run concurrently.
class WeightMatrix {
public:
    WeightMatrix() = default;
    // From a [rows, columns] variable and, for int8, its [rows] float32 scales (each finite and
    // above 0). Throws std::invalid_argument naming the fault.
    WeightMatrix(const Variable& weight, const Variable* scale);

    DataType type() const { return type_; }
    std::size_t rows() const { return rows_; }
    std::size_t columns() const { return columns_; }
    // Bytes held in memory, scales included.
    std::size_t storedBytes() const;

    // Row `row` as float32 into `out` (columns() values).
    void row(std::size_t row, float* out) const;

    // y = x * W^T (+ bias) (then max(y, 0) when `relu`) for `count` input vectors: x holds count x
    // columns() values, y receives count x rows(). int8 weights multiply int8 activations, each
    // input vector quantized with its own scale; float16 weights are widened block by block.
    void multiply(accelerate::ComputePool& pool, const float* x, std::size_t count, float* y,
                  const float* bias = nullptr, bool relu = false) const;

private:
    void multiplyFloat(accelerate::ComputePool& pool, const float* x, std::size_t count, float* y) const;
    void multiplyInt8(accelerate::ComputePool& pool, const float* x, std::size_t count, float* y, const float* bias,
                      bool relu) const;

    DataType type_ = DataType::float32;
    std::size_t rows_ = 0;
    std::size_t columns_ = 0;
    std::shared_ptr<const std::vector<std::byte>> data_;
    std::shared_ptr<const std::vector<std::byte>> scales_; // int8 only
};

} // namespace platform::ctranslate2
