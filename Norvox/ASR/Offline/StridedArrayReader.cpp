/*
 * Turns positions in a strided model output into storage offsets and reads the element there as
 * float. The strides of axes 1 and 2 are copied at construction, while the data pointer and
 * element type are looked up on each read.
 */
#include "Norvox/ASR/Offline/StridedArrayReader.hpp"

#include "platform/accelerate/Float16.hpp"

namespace norvox {

using platform::coreml::MLMultiArrayDataType;

StridedArrayReader::StridedArrayReader(const platform::coreml::MLMultiArray& array) : array_(array) {
    const auto& strides = array.strides();
    if (strides.size() > 1) stride1_ = strides[1];
    if (strides.size() > 2) stride2_ = strides[2];
}

bool StridedArrayReader::covers(std::int64_t rows, std::int64_t columns) const {
    const auto& shape = array_.shape();
    // Axis 0 is not checked, because at() reads index 0 of it. The rank test comes first, so
    // shape[1] and shape[2] exist when they are read.
    return shape.size() == 3 && shape[1] >= rows && shape[2] >= columns;
}

float StridedArrayReader::atOffset(std::int64_t offset) const {
    switch (array_.dataType()) {
    case MLMultiArrayDataType::float32: return static_cast<const float*>(array_.dataPointer())[offset];
    case MLMultiArrayDataType::float16:
        return platform::accelerate::halfToFloat(static_cast<const std::uint16_t*>(array_.dataPointer())[offset]);
    default: return static_cast<float>(array_.valueAtOffset(offset));
    }
}

std::string StridedArrayReader::shapeText(const platform::coreml::MLMultiArray& array) {
    std::string text = "[";
    for (std::size_t k = 0; k < array.shape().size(); ++k)
        text += (k ? ", " : "") + std::to_string(array.shape()[k]);
    return text + "]";
}

} // namespace norvox
