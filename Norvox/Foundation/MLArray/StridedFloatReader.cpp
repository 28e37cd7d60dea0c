/*
 * Takes the element type and two strides once, at construction, then turns each read into a load
 * at a storage offset. The array has to outlive the reader.
 */
#include "Norvox/Foundation/MLArray/StridedFloatReader.hpp"

#include "platform/accelerate/Float16.hpp"

#include <algorithm>

namespace norvox {

using platform::coreml::MLMultiArrayDataType;

StridedFloatReader::StridedFloatReader(const platform::coreml::MLMultiArray& array)
    : array_(array), type_(array.dataType()) {
    const auto& strides = array.strides();
    if (strides.size() > 1) stride1_ = strides[1];
    if (strides.size() > 2) stride2_ = strides[2];
}

bool StridedFloatReader::covers(std::int64_t rows, std::int64_t columns) const {
    const auto& shape = array_.shape();
    // Larger axes pass too, because offsets come from the array's own strides and not from rows
    // and columns.
    return shape.size() == 3 && shape[1] >= rows && shape[2] >= columns;
}

float StridedFloatReader::at(std::int64_t offset) const {
    switch (type_) {
    case MLMultiArrayDataType::float32: return static_cast<const float*>(array_.dataPointer())[offset];
    case MLMultiArrayDataType::float16:
        // The storage is read as raw 16-bit patterns, which halfToFloat widens.
        return platform::accelerate::halfToFloat(static_cast<const std::uint16_t*>(array_.dataPointer())[offset]);
    default: return static_cast<float>(array_.valueAtOffset(offset));
    }
}

void StridedFloatReader::copy(std::int64_t base, std::int64_t stride, std::int64_t count, float* out) const {
    // Only adjacent float32 elements can be copied as a block. Otherwise base 10, stride -2 and
    // count 3 read offsets 10, 8 and 6.
    if (type_ == MLMultiArrayDataType::float32 && stride == 1) {
        std::copy_n(static_cast<const float*>(array_.dataPointer()) + base, count, out);
        return;
    }
    for (std::int64_t i = 0; i < count; ++i)
        out[i] = at(base + i * stride);
}

} // namespace norvox
