#include "Norvox/TTS/Supertonic3/Supertonic3MultiArray.hpp"

#include "Norvox/TTS/Supertonic3/Supertonic3Error.hpp"

#include <cstring>

namespace norvox::Supertonic3MultiArray {
namespace {

using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;

std::int64_t elementCount(const Shape& shape) {
    std::int64_t count = 1;
    for (const auto dimension : shape) {
        if (dimension < 0 || (dimension != 0 && count > INT64_MAX / dimension)) return -1;
        count *= dimension;
    }
    return count;
}

template <typename T>
std::shared_ptr<MLMultiArray> make(std::span<const T> values, const Shape& shape, DataType type, const char* stage) {
    const auto count = elementCount(shape);
    if (count != static_cast<std::int64_t>(values.size())) {
        throw Supertonic3Error::invalidTensorShape(
            stage, std::to_string(count) + " (shape " + Supertonic3Error::describe(shape) + ")",
            std::to_string(values.size()));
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
    for (std::int64_t i = 0; i < array.count(); ++i)
        values[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
    return values;
}

} // namespace norvox::Supertonic3MultiArray
