/*
 * Reads float32 or float16 storage as float: the constructor notes the element type once, at()
 * picks the pointer type from it, and copy() walks a stride.
 */
#include "Norvox/Streaming/StridedFloatReader.hpp"

#include "platform/coreml/Float16.hpp"

#include <algorithm>

namespace norvox {

StridedFloatReader::StridedFloatReader(const platform::coreml::MLMultiArray& array)
    : array_(array), half_(array.dataType() == platform::coreml::MLMultiArrayDataType::float16) {}

float StridedFloatReader::at(std::int64_t offset) const {
    if (half_)
        return platform::coreml::Float16{static_cast<const std::uint16_t*>(array_.dataPointer())[offset]}.toFloat();
    return static_cast<const float*>(array_.dataPointer())[offset];
}

void StridedFloatReader::copy(std::int64_t base, std::int64_t stride, std::int64_t count, float* out) const {
    // Contiguous float32 needs no conversion and is copied as one block; other cases go element by
    // element.
    if (!half_ && stride == 1) {
        std::copy_n(static_cast<const float*>(array_.dataPointer()) + base, count, out);
        return;
    }
    for (std::int64_t i = 0; i < count; ++i)
        out[i] = at(base + i * stride);
}

} // namespace norvox
