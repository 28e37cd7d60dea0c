#pragma once

#include "platform/coreml/Float16.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace platform::coreml {

// The elements of a multi-array as typed scalars in logical row-major order, whatever the
// array's strides. T is float (float32 arrays), double (float64), std::int32_t (int32) or
// Float16 (float16); an array of another data type is refused. A value type.
template <class T> class MLShapedArray {
public:
    static constexpr MLMultiArrayDataType dataType = std::is_same_v<T, float>          ? MLMultiArrayDataType::float32
                                                     : std::is_same_v<T, double>       ? MLMultiArrayDataType::float64
                                                     : std::is_same_v<T, std::int32_t> ? MLMultiArrayDataType::int32
                                                                                       : MLMultiArrayDataType::float16;
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, std::int32_t> ||
                      std::is_same_v<T, Float16>,
                  "MLShapedArray holds float, double, std::int32_t or Float16");

    // Throws PlatformError (MLModelErrorDomain, featureType) when the array's data type is not T's.
    explicit MLShapedArray(const MLMultiArray& array) : shape_(array.shape()) {
        if (array.dataType() != dataType) {
            throw makeMLModelError(MLModelErrorCode::featureType, "A " + std::string(name(array.dataType())) +
                                                                      " multi-array is not a shaped array of " +
                                                                      std::string(name(dataType)) + ".");
        }
        const auto* storage = static_cast<const T*>(array.dataPointer());
        scalars_.reserve(static_cast<std::size_t>(array.count()));
        for (std::int64_t i = 0; i < array.count(); ++i)
            scalars_.push_back(storage[array.storageOffset(i)]);
    }

    const MLMultiArray::Shape& shape() const { return shape_; }
    const std::vector<T>& scalars() const { return scalars_; }

private:
    MLMultiArray::Shape shape_;
    std::vector<T> scalars_;
};

} // namespace platform::coreml
