#pragma once

#include "platform/coreml/MLMultiArrayDataType.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace platform::coreml {

// A multi-dimensional array of numbers over one block of storage: a shape, element strides
// (signed: an element's storage offset is the sum of index(k) × stride(k), counted in elements
// from dataPointer()), a data type and the storage itself. Arrays are shared by reference
// (hold them in std::shared_ptr); the deallocator of caller-provided storage runs exactly once,
// when the array is destroyed. Element access by logical row-major index or by multi-index goes
// through the strides and converts to and from double.
// Thread safety: an array is not guarded; concurrent writers, or a writer and a reader, of the
// same array must synchronise themselves. Reading the layout (shape, strides, type) is always safe.
class MLMultiArray {
public:
    using Shape = std::vector<std::int64_t>;
    using Deallocator = std::function<void(void* bytes)>;

    // Allocates zero-filled, 64-byte aligned storage with packed row-major strides.
    // Throws PlatformError (MLModelErrorDomain) for an invalid shape or a failed allocation.
    MLMultiArray(Shape shape, MLMultiArrayDataType dataType);
    // Wraps caller storage. Throws PlatformError when the layout is inconsistent: an empty shape,
    // shape and strides of different lengths, a negative dimension, an unknown data type, a size
    // that overflows, or no storage for a non-empty array. The deallocator does not run then.
    MLMultiArray(void* dataPointer, Shape shape, MLMultiArrayDataType dataType, Shape strides,
                 Deallocator deallocator = nullptr);
    ~MLMultiArray();
    MLMultiArray(const MLMultiArray&) = delete;
    MLMultiArray& operator=(const MLMultiArray&) = delete;

    // Packed row-major strides of a shape: the last is 1, each other the next stride times the next dimension.
    static Shape packedStrides(const Shape& shape);

    const Shape& shape() const { return shape_; }
    const Shape& strides() const { return strides_; }
    MLMultiArrayDataType dataType() const { return dataType_; }
    std::int64_t count() const { return count_; }
    void* dataPointer() { return data_; }
    const void* dataPointer() const { return data_; }

    // Elements of storage the layout covers from dataPointer() onward: 0 for an empty array,
    // else the larger of the largest shape(k) × stride(k) and the highest element offset + 1.
    // For an array with a negative stride only the part from dataPointer() onward counts.
    std::int64_t storageSpan() const { return storageSpan(shape_, strides_); }
    // The same for any layout whose sizes do not overflow (the constructors check that).
    static std::int64_t storageSpan(const Shape& shape, const Shape& strides);
    // True when the strides are the packed row-major ones (dimensions of size 1 ignored).
    bool isContiguous() const;
    bool hasNegativeStride() const;

    // Storage offset, in elements from dataPointer(), of the element at a logical row-major
    // index or a multi-index. Throws PlatformError for an index outside the array.
    std::int64_t storageOffset(std::int64_t linearIndex) const;
    std::int64_t storageOffset(std::span<const std::int64_t> indices) const;

    // Element access through the strides. Setting converts the double: to the nearest
    // float16/float32 (beyond the range: infinity), to int32 by truncation toward zero
    // (clamped to the int32 range; NaN gives 0).
    double value(std::int64_t linearIndex) const;
    double value(std::span<const std::int64_t> indices) const;
    double value(std::initializer_list<std::int64_t> indices) const { return value(std::span(indices)); }
    void setValue(std::int64_t linearIndex, double value);
    void setValue(std::span<const std::int64_t> indices, double value);
    void setValue(std::initializer_list<std::int64_t> indices, double value) { setValue(std::span(indices), value); }

    // A new array with packed strides holding the same values in the same data type.
    std::shared_ptr<MLMultiArray> copy() const;
    // Copies every element of `from` (same shape) into this array, converting the data type;
    // `from` may share storage with this array only if it is this array. Throws PlatformError
    // for a different shape.
    void copyElements(const MLMultiArray& from);

    // The element at a storage offset (no bounds check: callers computed it from the layout).
    double valueAtOffset(std::int64_t offset) const;
    void setValueAtOffset(std::int64_t offset, double value);

private:
    void* data_;
    Shape shape_;
    Shape strides_;
    MLMultiArrayDataType dataType_;
    std::int64_t count_ = 0;
    Deallocator deallocator_;
};

} // namespace platform::coreml
