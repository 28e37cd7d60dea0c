/*
 * Builds typed arrays from value lists or from other arrays, and reads arrays back as floats.
 * Source arrays are first tested with isContiguous, which decides between a direct element copy
 * and a detour through a float list.
 */
#include "Norvox/TTS/Kokoro/KokoroAneV3Arrays.hpp"

namespace norvox::KokoroAneV3Arrays {
namespace {

template <typename T>
std::shared_ptr<Array> fromValues(const Shape& shape, DataType dataType, std::span<const T> values) {
    auto array = std::make_shared<Array>(shape, dataType);
    KokoroAneArrays::storeValues(values, *array);
    return array;
}

// A new array of the type with the source's elements; the target is the runtime's packed array.
std::shared_ptr<Array> converted(const Shape& shape, const Array& source, DataType dataType) {
    if (!isContiguous(source)) return fromValues<float>(shape, dataType, readFloats(source));
    auto target = std::make_shared<Array>(shape, dataType);
    KokoroAneArrays::copyElements(source, *target, true);
    return target;
}

} // namespace

std::shared_ptr<Array> int32Array(const Shape& shape, std::span<const std::int32_t> values) {
    return fromValues(shape, DataType::int32, values);
}

std::shared_ptr<Array> float32Array(const Shape& shape, std::span<const float> values) {
    return fromValues(shape, DataType::float32, values);
}

std::shared_ptr<Array> float16Array(const Shape& shape, std::span<const float> values) {
    return fromValues(shape, DataType::float16, values);
}

std::shared_ptr<Array> float32Array(const Shape& shape, const Array& source) {
    return converted(shape, source, DataType::float32);
}

std::shared_ptr<Array> float16Array(const Shape& shape, const Array& source) {
    return converted(shape, source, DataType::float16);
}

std::vector<float> readFloats(const Array& array) { return KokoroAneArrays::readFloats(array, isContiguous(array)); }

// Walks from the last dimension to the first with the stride a packed layout would have: shape {2,
// 3, 4} needs strides 12, 4 and 1. A dimension of size 1 may have any stride, as its index is
// always 0.
bool isContiguous(const Array& array) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    std::int64_t expected = 1;
    // The test comes before the decrement, so the unsigned index can stop after 0. An empty shape
    // skips the loop and counts as contiguous.
    for (auto k = shape.size(); k-- > 0;) {
        if (shape[k] > 1 && strides[k] != expected) return false;
        expected *= shape[k];
    }
    return true;
}

} // namespace norvox::KokoroAneV3Arrays
