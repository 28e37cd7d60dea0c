#pragma once

#include "platform/accelerate/ComputePool.hpp"
#include "platform/coreml/mlprogram/MilTensor.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace platform::coreml::mlprogram::ops {

// The walk of an elementwise operation over up to three operands broadcast NumPy-style to one
// output shape. Dimensions that broadcast the same way for every operand are merged, so the walk
// goes over rows of the longest run an operand can step through with one stride.
class Broadcast {
public:
    static constexpr std::size_t maximumOperands = 3;

    Broadcast(const MilShape& output, const std::vector<const MilShape*>& operands);

    std::int64_t rows() const { return rows_; }
    std::int64_t rowLength() const { return rowLength_; }
    // The stride of operand k along a row (0 when it is broadcast there, else 1).
    std::int64_t rowStride(std::size_t k) const { return rowStrides_[k]; }

    // Calls body(outputOffset, operandOffsets) for every row in [begin, end).
    void forRows(std::int64_t begin, std::int64_t end,
                 const std::function<void(std::int64_t, const std::array<std::int64_t, maximumOperands>&)>& body) const;
    // Every row over the pool, in parts of at least a grain of elements: several short rows, or
    // pieces of a long one (operands of one shape merge into a single row), each piece a multiple
    // of `unit` elements (rows must be). Calls body(outputOffset, operandOffsets, length) for each
    // run of `length` elements of a row.
    void forAllRows(
        accelerate::ComputePool& pool,
        const std::function<void(std::int64_t, const std::array<std::int64_t, maximumOperands>&, std::int64_t)>& body,
        std::int64_t unit = 1) const;

private:
    std::size_t operandCount_ = 0;
    MilShape outer_;                                                 // merged dims before the row
    std::array<std::vector<std::int64_t>, maximumOperands> strides_; // per operand, per outer dim
    std::array<std::int64_t, maximumOperands> rowStrides_{};
    std::int64_t rows_ = 1;
    std::int64_t rowLength_ = 1;
};

} // namespace platform::coreml::mlprogram::ops
