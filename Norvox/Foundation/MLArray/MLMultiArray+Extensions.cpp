#include "Norvox/Foundation/MLArray/MLMultiArray+Extensions.hpp"

#include "Norvox/Foundation/MLArray/ANEMemoryUtils.hpp"
#include "platform/coreml/MLModelError.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace norvox {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// True when the storage from the data pointer holds exactly count elements.
bool storageIsExactlyTheElements(const MLMultiArray& array) {
    return !array.hasNegativeStride() && array.storageSpan() == array.count();
}

template <class T> void fillWithFirst(MLMultiArray& array) {
    auto* storage = static_cast<T*>(array.dataPointer());
    std::fill(storage + 1, storage + array.count(), storage[0]);
}

} // namespace

void prefetchToNeuralEngine(const MLMultiArray& array) {
    if (array.count() < 1) return;
    volatile double touched = array.value(0);
    touched = array.value(array.count() - 1);
    (void)touched;
}

void resetData(MLMultiArray& array, double value) {
    if (array.count() == 0) return;
    const auto elementSize = static_cast<std::size_t>(ANEMemoryUtils::getElementSize(array.dataType()));
    if (storageIsExactlyTheElements(array)) {
        if (value == 0) {
            std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count()) * elementSize);
            return;
        }
        if (array.dataType() != MLMultiArrayDataType::float16) {
            // The first element, set through the subscript, holds the value converted as elements are.
            array.setValue(0, value);
            switch (array.dataType()) {
            case MLMultiArrayDataType::int32: fillWithFirst<std::int32_t>(array); return;
            case MLMultiArrayDataType::float32: fillWithFirst<float>(array); return;
            default: fillWithFirst<double>(array); return;
            }
        }
    }
    for (std::int64_t i = 0; i < array.count(); ++i)
        array.setValue(i, value);
}

void copyData(MLMultiArray& destination, const MLMultiArray& source) {
    if (source.dataType() == destination.dataType() && source.shape() == destination.shape() &&
        source.strides() == destination.strides() && storageIsExactlyTheElements(destination)) {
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
    std::vector<double> values(static_cast<std::size_t>(destination.count()));
    for (std::int64_t i = 0; i < destination.count(); ++i)
        values[static_cast<std::size_t>(i)] = source.value(i);
    for (std::int64_t i = 0; i < destination.count(); ++i)
        destination.setValue(i, values[static_cast<std::size_t>(i)]);
}

} // namespace norvox
