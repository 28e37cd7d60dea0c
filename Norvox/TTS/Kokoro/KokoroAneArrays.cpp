/*
 * Builds multi-arrays over blocks allocated here, fills them from value lists or other arrays, and
 * reads them back as floats. The builders take zeroed memory from makeArray, then use storeValues
 * for a list or copyElements for an array, and both check the counts before they write. A
 * contiguity flag picks the path: a bulk copy or conversion when it is true and the types have
 * one, otherwise a loop over element indices. The flag must be true only for packed arrays, since
 * the bulk paths walk raw memory and ignore the strides.
 */
#include "Norvox/TTS/Kokoro/KokoroAneArrays.hpp"

#include "Norvox/Foundation/MLArray/MLMultiArray+Extensions.hpp"
#include "platform/accelerate/Float16.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace norvox::KokoroAneArrays {
namespace {

constexpr std::size_t alignment = 64;

// Refuses a value list or source whose count differs from the shape's: either would be read
// or written past a buffer.
void requireCount(std::int64_t given, std::int64_t expected) {
    if (given != expected) {
        throw std::length_error("KokoroAneArrays: " + std::to_string(given) + " values for a shape of " +
                                std::to_string(expected) + " elements");
    }
}

// Bytes of the block for `count` elements of `size` bytes, rounded up to the alignment as
// aligned_alloc requires; throws std::length_error when the count is negative (a shape without
// one) or the sizes overflow.
std::size_t blockBytes(std::int64_t count, std::size_t size) {
    std::size_t bytes = 0;
    // The second overflow check works on the product of the first. Adding 63 here and dividing
    // below rounds up: 10 floats take 40 bytes, 40 + 16384 + 63 is 16487, and that becomes 257 *
    // 64 = 16448. A count of 0 still gives 16384, so the block is never empty.
    if (count < 0 || __builtin_mul_overflow(static_cast<std::size_t>(count), size, &bytes) ||
        __builtin_add_overflow(bytes, slackBytes + alignment - 1, &bytes)) {
        throw std::length_error("KokoroAneArrays: an array of " + std::to_string(count) + " elements is too large");
    }
    return bytes / alignment * alignment;
}

// T must match the array's element width, which is not checked; float16 elements are viewed as
// uint16_t bit patterns. The span covers count() adjacent elements, so it fits packed arrays only.
template <typename T> std::span<T> elements(Array& array) {
    return {static_cast<T*>(array.dataPointer()), static_cast<std::size_t>(array.count())};
}

template <typename T> std::span<const T> elements(const Array& array) {
    return {static_cast<const T*>(array.dataPointer()), static_cast<std::size_t>(array.count())};
}

// A new array of the type holding the source's elements, by the legacy chain's rules.
std::shared_ptr<Array> converted(const Shape& shape, const Array& source, DataType dataType) {
    auto target = makeArray(shape, dataType);
    // Only the counts must agree, not the shapes: a {2, 3} source fills a {6} target in row-major
    // order.
    copyElements(source, *target, isContiguous(source) && isContiguous(*target));
    return target;
}

// Copies a contiguous source into a contiguous target of equal count in one pass when the
// types allow it (the same type, or float32 and float16 either way); false otherwise.
bool bulkCopy(const Array& source, Array& target) {
    const auto from = source.dataType();
    const auto to = target.dataType();
    // Equal types move as raw bytes, so nothing is rounded on this path.
    if (from == to) {
        std::memcpy(target.dataPointer(), source.dataPointer(),
                    static_cast<std::size_t>(target.count()) * platform::coreml::elementSize(to));
    } else if (from == DataType::float32 && to == DataType::float16) {
        platform::accelerate::convertFloatToHalf(elements<float>(source), elements<std::uint16_t>(target));
    } else if (from == DataType::float16 && to == DataType::float32) {
        platform::accelerate::convertHalfToFloat(elements<std::uint16_t>(source), elements<float>(target));
    } else {
        // Nothing has been written yet, so copyElements can still turn to genericCopy.
        return false;
    }
    return true;
}

} // namespace

std::shared_ptr<Array> makeArray(const Shape& shape, DataType dataType) {
    const auto size = platform::coreml::elementSize(dataType);
    // Without an element size no block can be measured, so the array's own constructor deals with
    // such a type.
    if (size == 0) return std::make_shared<Array>(shape, dataType);
    // A shape without an element count becomes -1, which blockBytes refuses.
    const auto bytes = blockBytes(shapeElementCount(shape).value_or(-1), size);
    // The unique_ptr owns the block until the array exists, so a failed construction still frees
    // it.
    std::unique_ptr<void, decltype(&std::free)> block(std::aligned_alloc(alignment, bytes), &std::free);
    if (!block) throw std::bad_alloc();
    // aligned_alloc leaves the memory uninitialised; this clears the slack and padding along with
    // the data.
    std::memset(block.get(), 0, bytes);
    auto array = std::make_shared<Array>(block.get(), shape, dataType, Array::packedStrides(shape),
                                         [](void* data) { std::free(data); });
    static_cast<void>(block.release()); // the array frees it from now on
    return array;
}

std::shared_ptr<Array> int32Array(const Shape& shape, std::span<const std::int32_t> values) {
    auto array = makeArray(shape, DataType::int32);
    storeValues(values, *array);
    return array;
}

std::shared_ptr<Array> float32Array(const Shape& shape, std::span<const float> values) {
    auto array = makeArray(shape, DataType::float32);
    storeValues(values, *array);
    return array;
}

std::shared_ptr<Array> float16Array(const Shape& shape, std::span<const float> values) {
    auto array = makeArray(shape, DataType::float16);
    storeValues(values, *array);
    return array;
}

std::shared_ptr<Array> float32Array(const Shape& shape, const Array& source) {
    return converted(shape, source, DataType::float32);
}

std::shared_ptr<Array> float16Array(const Shape& shape, const Array& source) {
    return converted(shape, source, DataType::float16);
}

std::vector<float> readFloats(const Array& array) { return readFloats(array, isContiguous(array)); }

bool isContiguous(const Array& array) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    if (shape.size() != strides.size()) return false;
    // Walks back from the last dimension, whose stride must be 1, and multiplies up the stride
    // expected next. For shape {2, 1, 3} the outer strides must be 3 and 1, while the middle one
    // may be anything because 0 is its only index.
    std::int64_t expected = 1;
    for (auto k = shape.size(); k-- > 0;) {
        if (shape[k] > 1 && strides[k] != expected) return false;
        expected *= shape[k] < 2 ? 1 : shape[k];
    }
    return true;
}

// The count must not exceed that of either array. Going through float rounds large integers: an
// int32 16777217 is passed on as 16777216.
void genericCopy(const Array& source, Array& target, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i)
        target.setValue(i, static_cast<float>(source.value(i)));
}

void storeValues(std::span<const std::int32_t> values, Array& target) {
    requireCount(static_cast<std::int64_t>(values.size()), target.count());
    // The bytes go in unchanged, so the target must be int32 and packed; only the count is
    // checked.
    if (!values.empty()) std::memcpy(target.dataPointer(), values.data(), values.size_bytes());
}

void storeValues(std::span<const float> values, Array& target) {
    requireCount(static_cast<std::int64_t>(values.size()), target.count());
    if (values.empty()) return;
    // Half precision needs a conversion. Any other type receives the raw float bytes, so it must
    // be float32.
    if (target.dataType() == DataType::float16) {
        platform::accelerate::convertFloatToHalf(values, elements<std::uint16_t>(target));
    } else {
        std::memcpy(target.dataPointer(), values.data(), values.size_bytes());
    }
}

void copyElements(const Array& source, Array& target, bool contiguous) {
    requireCount(source.count(), target.count());
    if (target.count() == 0) return;
    // When bulkCopy has no route for the pair of types it returns false, and the element loop does
    // the work instead.
    if (!contiguous || !bulkCopy(source, target)) genericCopy(source, target, target.count());
}

std::vector<float> readFloats(const Array& array, bool contiguous) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    if (values.empty()) return values;
    if (contiguous && array.dataType() == DataType::float32) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    } else if (contiguous && array.dataType() == DataType::float16) {
        platform::accelerate::convertHalfToFloat(elements<std::uint16_t>(array), values);
    } else {
        // Other element types, and layouts that are not packed, are read by element index.
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<float>(array.value(static_cast<std::int64_t>(i)));
    }
    return values;
}

} // namespace norvox::KokoroAneArrays
