#pragma once

#include "platform/whisper/TensorType.hpp"

#include <cstddef>

namespace platform::whisper {

// A row-major matrix kept in the element type its model file stores (float32, float16 or the
// 32-value blocks), over bytes it does not own: the model's read-only mapping of its file.
// Rows hold a whole number of blocks, so each row starts on a block and is `rowBytes()` long.
// Immutable; safe from any thread while the bytes stay mapped.
class WeightMatrix {
public:
    WeightMatrix() = default;
    // `data` holds rows * columns values of `type`; columns is a multiple of the block size.
    WeightMatrix(TensorType type, int rows, int columns, const std::byte* data);

    TensorType type() const { return type_; }
    int rows() const { return rows_; }
    int columns() const { return columns_; }
    std::size_t rowBytes() const { return rowBytes_; }
    std::size_t sizeBytes() const { return rowBytes_ * static_cast<std::size_t>(rows_); }
    const std::byte* row(int index) const { return data_ + rowBytes_ * static_cast<std::size_t>(index); }

    // Converts rows [first, first + count) to float32: `count` rows of columns() values.
    void expandRows(int first, int count, float* out) const;

private:
    TensorType type_ = TensorType::f32;
    int rows_ = 0;
    int columns_ = 0;
    std::size_t rowBytes_ = 0;
    const std::byte* data_ = nullptr;
};

} // namespace platform::whisper
