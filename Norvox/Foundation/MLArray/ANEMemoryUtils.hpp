#pragma once

#include "platform/core/LocalizedError.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace norvox {

// Arrays laid out for the neural engine: storage aligned to 64 bytes and innermost rows padded
// to a multiple of 16 elements; views into another array's storage; a copy that honours both
// arrays' strides; conversion to half precision. Stateless; every operation may run on any
// thread (the arrays themselves are not guarded).
struct ANEMemoryUtils {
    using MLMultiArray = platform::coreml::MLMultiArray;
    using Shape = MLMultiArray::Shape;
    using DataType = platform::coreml::MLMultiArrayDataType;

    static constexpr int aneAlignment = 64; // bytes
    static constexpr int aneTileSize = 16;  // elements

    // Failures of these operations; they carry no message of their own.
    class ANEMemoryError : public platform::LocalizedError {
    public:
        enum class Case { allocationFailed, invalidShape, unsupportedDataType };
        explicit ANEMemoryError(Case errorCase);
        Case errorCase() const { return case_; }
        friend bool operator==(const ANEMemoryError& a, const ANEMemoryError& b) { return a.case_ == b.case_; }

    private:
        Case case_;
    };

    // A zero-filled (or, without zeroClear, uninitialised) array of the aligned layout that owns
    // its storage. Throws ANEMemoryError(allocationFailed) when the memory cannot be had; a
    // layout the array type refuses (a negative dimension) throws its PlatformError unchanged.
    static std::shared_ptr<MLMultiArray> createAlignedArray(const Shape& shape, DataType dataType, bool zeroClear);

    // An array over `from`'s storage starting `offset` elements in, with `shape` and `strides`
    // (absent: the aligned strides of `shape`). The view keeps `from` alive. Throws
    // ANEMemoryError(invalidShape) when the view would run past the source's storage (or has a
    // negative offset or stride).
    static std::shared_ptr<MLMultiArray> createZeroCopyView(const std::shared_ptr<MLMultiArray>& from,
                                                            std::int64_t offset, const Shape& shape,
                                                            const std::optional<Shape>& strides = std::nullopt);

    // Copies the elements of `from` into `to`, which must have the same shape and data type,
    // innermost strides of 1 and no negative stride: one block when the layouts are equal, else
    // one row at a time. Throws ANEMemoryError (invalidShape, unsupportedDataType) otherwise,
    // before touching either array.
    static void strideAwareCopy(const MLMultiArray& from, MLMultiArray& to);

    // A new aligned float16 array holding the values of a float32 array; throws
    // ANEMemoryError(unsupportedDataType) for another source type.
    static std::shared_ptr<MLMultiArray> convertToFloat16(const MLMultiArray& source);

    // The aligned strides of a shape: innermost 1, the next the innermost dimension rounded up to
    // a multiple of 16, each further one the next inner stride times the next inner dimension.
    static Shape calculateOptimalStrides(const Shape& shape);
    // float16 2 bytes, float64 8 bytes, every other type 4.
    static int getElementSize(DataType dataType);
};

} // namespace norvox

template <> struct std::hash<norvox::ANEMemoryUtils::ANEMemoryError> {
    std::size_t operator()(const norvox::ANEMemoryUtils::ANEMemoryError& error) const noexcept {
        return static_cast<std::size_t>(error.errorCase());
    }
};
