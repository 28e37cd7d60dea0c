#include "Norvox/TTS/StyleTTS2/StyleTTS2MultiArray.hpp"

#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <cstring>

namespace norvox::StyleTTS2MultiArray {
namespace {

using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;

// The element count a shape holds, or -1 for a negative dimension or an overflowing product.
std::int64_t elementCount(const Shape& shape) {
    std::int64_t count = 1;
    for (const auto dimension : shape) {
        if (dimension < 0) return -1;
        if (dimension != 0 && count > INT64_MAX / dimension) return -1;
        count *= dimension;
    }
    return count;
}

template <typename T>
std::shared_ptr<MLMultiArray> make(std::span<const T> values, const Shape& shape, DataType type, const char* stage) {
    if (elementCount(shape) != static_cast<std::int64_t>(values.size())) {
        throw StyleTTS2Error::invalidTensorShape(stage, std::to_string(values.size()) + " values", describe(shape));
    }
    auto array = std::make_shared<MLMultiArray>(shape, type);
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

} // namespace

std::shared_ptr<MLMultiArray> makeFloat32(std::span<const float> values, const Shape& shape) {
    return make(values, shape, DataType::float32, "makeFloat32");
}

std::shared_ptr<MLMultiArray> makeInt32(std::span<const std::int32_t> values, const Shape& shape) {
    return make(values, shape, DataType::int32, "makeInt32");
}

std::vector<float> extractFloats(const MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    if (array.dataType() == DataType::float32 && array.isContiguous()) {
        if (!values.empty()) std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
        return values;
    }
    for (std::int64_t i = 0; i < array.count(); ++i)
        values[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
    return values;
}

Shape shape(const MLMultiArray& array) { return array.shape(); }

std::string describe(const Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

} // namespace norvox::StyleTTS2MultiArray
