/*
 * Fills, copies and converts multi-arrays, with a block operation on the raw storage where the
 * layout allows it and a loop over logical indices otherwise. The layout test guards the block
 * paths of resetData and copyData, and shapeElementCount guards the allocation in packedArray. A
 * new block path has to keep to such a test, since a raw pointer knows nothing of strides or
 * padding.
 */
#include "Norvox/Foundation/MLArray/MLMultiArray+Extensions.hpp"

#include "Norvox/Foundation/MLArray/ANEMemoryUtils.hpp"
#include "platform/coreml/MLModelError.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace norvox {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// True when the storage from the data pointer holds exactly count elements.
bool storageIsExactlyTheElements(const MLMultiArray& array) {
    // Shape {2, 3} with strides {4, 1} reaches offset 6, which is 7 slots for 6 elements, so it
    // fails; the transposed strides {1, 2} leave no gap and pass.
    return !array.hasNegativeStride() && array.storageSpan() == array.count();
}

template <typename T>
std::shared_ptr<MLMultiArray> packed(std::span<const T> values, const std::vector<std::int64_t>& shape,
                                     MLMultiArrayDataType type) {
    // An empty optional compares unequal to every number, so a negative or overflowing shape is
    // refused here too.
    if (shapeElementCount(shape) != static_cast<std::int64_t>(values.size())) return nullptr;
    auto array = std::make_shared<MLMultiArray>(shape, type);
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

template <class T> void fillWithFirst(MLMultiArray& array) {
    auto* storage = static_cast<T*>(array.dataPointer());
    // Needs at least one element, which resetData ensures by returning early for an empty array.
    std::fill(storage + 1, storage + array.count(), storage[0]);
}

} // namespace

void prefetchToNeuralEngine(const MLMultiArray& array) {
    if (array.count() < 1) return;
    // The volatile target keeps the compiler from dropping the two stores, and with them the reads
    // that feed them.
    volatile double touched = array.value(0);
    touched = array.value(array.count() - 1);
    (void)touched;
}

void resetData(MLMultiArray& array, double value) {
    if (array.count() == 0) return;
    const auto elementSize = static_cast<std::size_t>(ANEMemoryUtils::getElementSize(array.dataType()));
    if (storageIsExactlyTheElements(array)) {
        // Zero is all zero bits in the integer and floating-point types alike, float16 included. A
        // value of -0.0 also compares equal to 0 and is stored as +0.
        if (value == 0) {
            std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count()) * elementSize);
            return;
        }
        // A nonzero float16 fill has no case in the switch below and goes to the loop at the end.
        if (array.dataType() != MLMultiArrayDataType::float16) {
            // The first element, set through the subscript, holds the value converted as elements are.
            array.setValue(0, value);
            switch (array.dataType()) {
            case MLMultiArrayDataType::int32: fillWithFirst<std::int32_t>(array); return;
            case MLMultiArrayDataType::float32: fillWithFirst<float>(array); return;
            // Writes 8 bytes per element, so a narrower data type needs its own case or the fill
            // would run past the storage.
            default: fillWithFirst<double>(array); return;
            }
        }
    }
    for (std::int64_t i = 0; i < array.count(); ++i)
        array.setValue(i, value);
}

void copyData(MLMultiArray& destination, const MLMultiArray& source) {
    // Equal shapes and strides put each element at the same offset in both arrays, so testing the
    // destination for gaps covers the source as well. The order inside the block doesn't matter.
    if (source.dataType() == destination.dataType() && source.shape() == destination.shape() &&
        source.strides() == destination.strides() && storageIsExactlyTheElements(destination)) {
        // memmove, because the two arrays may be views of overlapping storage.
        std::memmove(destination.dataPointer(), source.dataPointer(),
                     static_cast<std::size_t>(destination.count()) *
                         static_cast<std::size_t>(ANEMemoryUtils::getElementSize(destination.dataType())));
        return;
    }
    if (source.count() < destination.count()) {
        throw platform::coreml::makeMLModelError(platform::coreml::MLModelErrorCode::generic,
                                                 "Cannot copy " + std::to_string(source.count()) +
                                                     " elements into a multi-array of " +
                                                     std::to_string(destination.count()) + ".");
    }
    // Everything is read before anything is written, so a destination that overlaps the source in
    // another layout can't overwrite elements still to be read. Flat indices pair the elements: a
    // {2, 3} source fills a {6} destination, and the surplus of a longer source is ignored.
    std::vector<double> values(static_cast<std::size_t>(destination.count()));
    for (std::int64_t i = 0; i < destination.count(); ++i)
        values[static_cast<std::size_t>(i)] = source.value(i);
    for (std::int64_t i = 0; i < destination.count(); ++i)
        destination.setValue(i, values[static_cast<std::size_t>(i)]);
}

std::optional<std::int64_t> shapeElementCount(const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (const auto dimension : shape) {
        if (dimension < 0) return std::nullopt;
        // Dividing first keeps the product from overflowing: for {2^62, 2}, 2^62 exceeds (2^63 -
        // 1) / 2, so the result is none. The zero test avoids a division by zero.
        if (dimension != 0 && count > std::numeric_limits<std::int64_t>::max() / dimension) return std::nullopt;
        count *= dimension;
    }
    return count;
}

std::shared_ptr<MLMultiArray> packedArray(std::span<const float> values, const std::vector<std::int64_t>& shape) {
    return packed(values, shape, MLMultiArrayDataType::float32);
}

std::shared_ptr<MLMultiArray> packedArray(std::span<const std::int32_t> values,
                                          const std::vector<std::int64_t>& shape) {
    return packed(values, shape, MLMultiArrayDataType::int32);
}

std::vector<float> floatElements(const MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
        if (!values.empty()) std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
        return values;
    }
    // Values pass through double and are then rounded to float, so an int32 element beyond 2^24
    // can change: 16777217 becomes 16777216.
    for (std::int64_t i = 0; i < array.count(); ++i)
        values[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
    return values;
}

} // namespace norvox
