/*
 * Works out how many bytes a row of stored weights takes and passes the conversion of whole rows
 * to float32 to the kernels of RowKernels::best().
 */
#include "platform/whisper/WeightMatrix.hpp"

#include "platform/whisper/RowKernels.hpp"

#include <cassert>

namespace platform::whisper {

// For example, 1280 columns of q5_1 make 1280 / 32 * 24 = 960 bytes a row.
WeightMatrix::WeightMatrix(TensorType type, int rows, int columns, const std::byte* data)
    : type_(type), rows_(rows), columns_(columns),
      rowBytes_(static_cast<std::size_t>(columns) / tensorTypeBlockValues(type) * tensorTypeBlockBytes(type)),
      data_(data) {
    assert(rows >= 0 && columns >= 0 && static_cast<std::size_t>(columns) % tensorTypeBlockValues(type) == 0);
}

void WeightMatrix::expandRows(int first, int count, float* out) const {
    assert(first >= 0 && count >= 0 && first + count <= rows_);
    RowKernels::best().expand(type_, row(first), static_cast<std::size_t>(count) * static_cast<std::size_t>(columns_),
                              out);
}

} // namespace platform::whisper
