/*
 * Implements a strided array of numbers over storage that it either allocates or borrows from the
 * caller. Both constructors pass the layout through validatedCount, and the later arithmetic on
 * offsets and byte sizes relies on that check. Element access runs in two steps: storageOffset
 * turns a logical index into an offset and checks its bounds, then valueAtOffset or
 * setValueAtOffset converts between the stored type and double. Copying uses the same path unless
 * both arrays have the same type and packed layout, in which case the bytes are moved at once.
 */
#include "platform/coreml/MLMultiArray.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace platform::coreml {
namespace {

// Allocation and release must name the same alignment, so both use this constant.
constexpr std::size_t storageAlignment = 64;

[[noreturn]] void refuse(const std::string& why) {
    throw makeMLModelError(MLModelErrorCode::generic, "Invalid multi-array: " + why + ".");
}

// Signed overflow is undefined in C++, so the builtin detects it instead of a test on the finished
// product.
std::int64_t checkedMultiply(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result)) refuse("size overflows");
    return result;
}

std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result)) refuse("size overflows");
    return result;
}

// Validates a layout and gives its element count.
std::int64_t validatedCount(const MLMultiArray::Shape& shape, const MLMultiArray::Shape& strides,
                            MLMultiArrayDataType dataType) {
    // An element size of 0 marks a raw value that is no known data type.
    if (elementSize(dataType) == 0) refuse("unknown data type " + std::to_string(rawValue(dataType)));
    if (shape.empty()) refuse("the shape is empty");
    if (shape.size() != strides.size()) refuse("shape and strides differ in length");
    std::int64_t count = 1;
    std::int64_t reach = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] < 0) refuse("dimension " + std::to_string(k) + " is negative");
        // The smallest int64 has no positive counterpart, so std::abs below could not represent
        // its result.
        if (strides[k] == std::numeric_limits<std::int64_t>::min()) refuse("stride out of range");
        count = checkedMultiply(count, shape[k]);
        // Adds up the distance from the first element to the farthest one, whatever the sign of
        // the strides. Shape [2, 3] with strides [4, 1] gives 1 × 4 + 2 × 1 = 6.
        if (shape[k] > 0) reach = checkedAdd(reach, checkedMultiply(shape[k] - 1, std::abs(strides[k])));
    }
    // Both products are computed only so that an overflow throws; the results are dropped. Neither
    // check covers the other: with stride 0, a shape of [1000] reaches a single element but counts
    // 1000.
    checkedMultiply(checkedAdd(reach, 1), static_cast<std::int64_t>(elementSize(dataType)));
    checkedMultiply(count, static_cast<std::int64_t>(elementSize(dataType)));
    return count;
}

// Converting a double outside the float range is undefined in C++, so such values become infinity
// first. NaN fails both comparisons and passes through unchanged.
double clampToFloat(double value) {
    constexpr double largest = std::numeric_limits<float>::max();
    if (value > largest) return std::numeric_limits<double>::infinity();
    if (value < -largest) return -std::numeric_limits<double>::infinity();
    return value;
}

// The limits are tested before the cast, which is undefined for NaN and for values out of range.
// Within range the fraction is dropped: -3.7 gives -3.
std::int32_t truncateToInt32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

} // namespace

// Works from the last dimension backwards, so [2, 3, 4] gives [12, 4, 1]. A dimension of 0 counts
// as 1, which keeps the strides before it from becoming 0: [2, 0, 4] gives [4, 4, 1].
MLMultiArray::Shape MLMultiArray::packedStrides(const Shape& shape) {
    Shape strides(shape.size(), 1);
    for (std::size_t k = shape.size(); k-- > 1;) {
        strides[k - 1] = strides[k] * std::max<std::int64_t>(shape[k], 1);
    }
    return strides;
}

MLMultiArray::MLMultiArray(Shape shape, MLMultiArrayDataType dataType)
    : data_(nullptr), shape_(std::move(shape)), dataType_(dataType) {
    strides_ = packedStrides(shape_);
    count_ = validatedCount(shape_, strides_, dataType_);
    // An empty array still gets one byte, so its data pointer is not null.
    const auto bytes = std::max<std::size_t>(static_cast<std::size_t>(count_) * elementSize(dataType_), 1);
    // The nothrow form returns null on failure, which lets the error below replace std::bad_alloc.
    data_ = ::operator new (bytes, std::align_val_t{storageAlignment}, std::nothrow);
    if (!data_) {
        throw makeMLModelError(MLModelErrorCode::generic,
                               "Failed to allocate " + std::to_string(bytes) + " bytes for a multi-array.");
    }
    std::memset(data_, 0, bytes);
    deallocator_ = [](void* bytes) { ::operator delete (bytes, std::align_val_t{storageAlignment}); };
}

MLMultiArray::MLMultiArray(void* dataPointer, Shape shape, MLMultiArrayDataType dataType, Shape strides,
                           Deallocator deallocator)
    : data_(dataPointer), shape_(std::move(shape)), strides_(std::move(strides)), dataType_(dataType) {
    count_ = validatedCount(shape_, strides_, dataType_);
    // A null pointer is accepted only for an array without elements.
    if (!data_ && count_ > 0) refuse("no storage");
    deallocator_ = std::move(deallocator);
}

MLMultiArray::~MLMultiArray() {
    // Without a deallocator the storage stays the caller's to release. An empty array wrapped
    // around a null pointer passes that null to its deallocator.
    if (deallocator_) deallocator_(data_);
}

// Shape [2, 3] with strides [4, 1] has its highest element at offset 6, but the widest dimension
// covers 2 × 4 = 8, so the result is 8 and includes the padding after the last row.
std::int64_t MLMultiArray::storageSpan(const Shape& shape, const Shape& strides) {
    std::int64_t highest = 0;
    std::int64_t widest = 0;
    for (std::size_t k = 0; k < shape.size() && k < strides.size(); ++k) {
        if (shape[k] == 0) return 0;
        if (strides[k] <= 0) continue;
        highest += (shape[k] - 1) * strides[k];
        widest = std::max(widest, shape[k] * strides[k]);
    }
    return std::max(widest, highest + 1);
}

bool MLMultiArray::isContiguous() const {
    const auto packed = packedStrides(shape_);
    for (std::size_t k = 0; k < shape_.size(); ++k) {
        // The index in a dimension of size 1 is always 0, so its stride never moves an offset and
        // may have any value.
        if (shape_[k] != 1 && strides_[k] != packed[k]) return false;
    }
    return true;
}

bool MLMultiArray::hasNegativeStride() const {
    for (auto stride : strides_) {
        if (stride < 0) return true;
    }
    return false;
}

std::int64_t MLMultiArray::storageOffset(std::int64_t linearIndex) const {
    // This check also protects the remainder below: an array with a dimension of 0 has count 0, so
    // each index is refused before a division by zero.
    if (linearIndex < 0 || linearIndex >= count_) {
        throw makeMLModelError(MLModelErrorCode::generic, "Index " + std::to_string(linearIndex) +
                                                              " is outside a multi-array of " + std::to_string(count_) +
                                                              " elements.");
    }
    std::int64_t offset = 0;
    // Peels off the last dimension first. For shape [2, 3] with strides [4, 1], index 5 gives 5 %
    // 3 = 2, then 5 / 3 = 1, so the offset is 2 × 1 + 1 × 4 = 6.
    for (std::size_t k = shape_.size(); k-- > 0;) {
        offset += (linearIndex % shape_[k]) * strides_[k];
        linearIndex /= shape_[k];
    }
    return offset;
}

std::int64_t MLMultiArray::storageOffset(std::span<const std::int64_t> indices) const {
    if (indices.size() != shape_.size()) {
        throw makeMLModelError(MLModelErrorCode::generic, "A multi-index of " + std::to_string(indices.size()) +
                                                              " components for a multi-array of rank " +
                                                              std::to_string(shape_.size()) + ".");
    }
    std::int64_t offset = 0;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        // Each component is checked on its own, since a wrong one can still land inside the
        // storage: [0, 3] in a packed [2, 3] array would reach the element at [1, 0].
        if (indices[k] < 0 || indices[k] >= shape_[k]) {
            throw makeMLModelError(MLModelErrorCode::generic, "Index " + std::to_string(indices[k]) +
                                                                  " is outside dimension " + std::to_string(k) +
                                                                  " of size " + std::to_string(shape_[k]) + ".");
        }
        offset += indices[k] * strides_[k];
    }
    return offset;
}

double MLMultiArray::value(std::int64_t linearIndex) const { return valueAtOffset(storageOffset(linearIndex)); }
double MLMultiArray::value(std::span<const std::int64_t> indices) const {
    return valueAtOffset(storageOffset(indices));
}
void MLMultiArray::setValue(std::int64_t linearIndex, double value) {
    setValueAtOffset(storageOffset(linearIndex), value);
}
void MLMultiArray::setValue(std::span<const std::int64_t> indices, double value) {
    setValueAtOffset(storageOffset(indices), value);
}

// The result is always packed, so gaps and negative strides of this array are not carried over.
std::shared_ptr<MLMultiArray> MLMultiArray::copy() const {
    auto copy = std::make_shared<MLMultiArray>(shape_, dataType_);
    copy->copyElements(*this);
    return copy;
}

void MLMultiArray::copyElements(const MLMultiArray& from) {
    if (from.shape_ != shape_) {
        throw makeMLModelError(MLModelErrorCode::generic, "Cannot copy a multi-array of shape " +
                                                              describeShape(from.shape_) + " into one of shape " +
                                                              describeShape(shape_) + ".");
    }
    // Equal type and packed layout on both sides mean equal byte order of the elements. memmove,
    // unlike memcpy, also permits copying an array onto itself.
    if (from.dataType_ == dataType_ && from.isContiguous() && isContiguous()) {
        std::memmove(data_, from.data_, static_cast<std::size_t>(count_) * elementSize(dataType_));
        return;
    }
    // Pairs elements by logical index, so the strides may differ. The detour through double loses
    // nothing on reading, as double holds each value of the four types exactly; rounding or
    // clamping happens only when writing.
    for (std::int64_t i = 0; i < count_; ++i)
        setValue(i, from.value(i));
}

// The offset counts elements, not bytes, because the pointer is cast to the element type before
// indexing.
double MLMultiArray::valueAtOffset(std::int64_t offset) const {
    switch (dataType_) {
    case MLMultiArrayDataType::float16:
        return accelerate::halfToFloat(static_cast<const std::uint16_t*>(data_)[offset]);
    case MLMultiArrayDataType::float32: return static_cast<const float*>(data_)[offset];
    case MLMultiArrayDataType::float64: return static_cast<const double*>(data_)[offset];
    case MLMultiArrayDataType::int32: return static_cast<const std::int32_t*>(data_)[offset];
    }
    return 0;
}

void MLMultiArray::setValueAtOffset(std::int64_t offset, double value) {
    switch (dataType_) {
    case MLMultiArrayDataType::float16:
        // Round once, from the double, not through a float first (that would round twice).
        static_cast<std::uint16_t*>(data_)[offset] = accelerate::doubleToHalf(value);
        return;
    case MLMultiArrayDataType::float32:
        // The clamp must come before the cast, which has no defined result for a finite value
        // beyond the float range.
        static_cast<float*>(data_)[offset] = static_cast<float>(clampToFloat(value));
        return;
    case MLMultiArrayDataType::float64: static_cast<double*>(data_)[offset] = value; return;
    case MLMultiArrayDataType::int32: static_cast<std::int32_t*>(data_)[offset] = truncateToInt32(value); return;
    }
}

} // namespace platform::coreml
