/*
 * Creates tensors and gives typed access to their elements in each storage form. The constructors
 * allocate zeroed memory, while view and compressed wrap memory that owner_ keeps alive; reshaped
 * and retyped results share it. Accessors check the storage form before casting data_, and the
 * mutable ones also check writable_. widened brings halves, packed bits and compressed weights to
 * float32 or int32, and copyInto uses it for the last two.
 */
#include "platform/coreml/mlprogram/MilTensor.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"
#include "platform/coreml/mlprogram/CompressedWeight.hpp"
#include "platform/coreml/mlprogram/PackedBits.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace platform::coreml::mlprogram {
namespace {

constexpr std::size_t storageAlignment = 64;

// At least one byte is requested, so a tensor without elements still has a non-null data_. The
// deleter must pass the same alignment as the allocation, because aligned and plain operator
// delete may not be mixed.
std::shared_ptr<void> allocateZeroed(std::size_t bytes) {
    const auto size = std::max<std::size_t>(bytes, 1);
    void* memory = ::operator new (size, std::align_val_t{storageAlignment}, std::nothrow);
    if (!memory) {
        throw makeMLModelError(MLModelErrorCode::generic,
                               "Failed to allocate " + std::to_string(bytes) + " bytes for a tensor.");
    }
    std::memset(memory, 0, size);
    return std::shared_ptr<void>(memory, [](void* p) { ::operator delete (p, std::align_val_t{storageAlignment}); });
}

} // namespace

std::optional<std::int64_t> elementCount(const MilShape& shape, std::int64_t limit) {
    std::int64_t count = 1;
    for (const auto dim : shape) {
        if (dim < 0) return std::nullopt;
        // Dividing before multiplying keeps the product from overflowing. With limit 100 and shape
        // [20, 6], 20 > 100 / 6 = 16 gives none. A zero dimension skips the division and makes the
        // count 0.
        if (dim != 0 && count > limit / dim) return std::nullopt;
        count *= dim;
    }
    // The loop already bounds each product, so this matters for shapes it did not test, such as
    // rank 0 (count 1) with a limit of 0.
    if (count > limit) return std::nullopt;
    return count;
}

std::vector<std::int64_t> stridesOf(const MilShape& shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    // Works from the last dimension back; the first dimension never enters a stride. Shape [2, 3,
    // 4] gives [12, 4, 1], and an empty shape gives an empty list.
    for (std::size_t i = shape.size(); i-- > 1;)
        strides[i - 1] = strides[i] * shape[i];
    return strides;
}

std::string describe(const MilShape& shape) { return describeShape(shape); }

MilTensor::MilTensor(MilElementType type, MilShape shape) : MilTensor(type, std::move(shape), computingStorage(type)) {}

MilTensor::MilTensor(MilElementType type, MilShape shape, Storage storage)
    : type_(type), storage_(storage), shape_(std::move(shape)), writable_(true) {
    // Reads shape_, as the parameter has been moved from. The limit leaves room for byteCount to
    // multiply the count by up to eight bits per element without overflow.
    const auto count = elementCount(shape_, INT64_MAX / 8);
    if (!count)
        throw makeMLModelError(MLModelErrorCode::generic, "A tensor of shape " + describe(shape_) + " is invalid.");
    count_ = *count;
    auto memory = allocateZeroed(byteCount());
    // Taken before the move below, which leaves `memory` null.
    data_ = memory.get();
    owner_ = std::move(memory);
}

MilTensor MilTensor::view(MilElementType type, MilShape shape, Storage storage, const void* data,
                          std::shared_ptr<const void> owner, bool writable) {
    MilTensor tensor;
    tensor.type_ = type;
    tensor.storage_ = storage;
    // Counted before `shape` is moved from. An invalid shape does not throw here, unlike in the
    // constructor, but gives a count of 0.
    tensor.count_ = elementCount(shape, INT64_MAX / 8).value_or(0);
    tensor.shape_ = std::move(shape);
    tensor.data_ = const_cast<void*>(data); // written only when `writable`
    tensor.writable_ = writable;
    tensor.owner_ = std::move(owner);
    return tensor;
}

MilTensor MilTensor::compressed(std::shared_ptr<const CompressedWeight> weight) {
    MilTensor tensor;
    tensor.type_ = weight->type();
    tensor.storage_ = Storage::compressed;
    tensor.shape_ = weight->shape();
    tensor.count_ = weight->count();
    // Here data_ points to the CompressedWeight object and not to element bytes, so it may be read
    // only through compressedWeight(). writable_ keeps its default of false, which makes the
    // mutable accessors throw.
    tensor.data_ = const_cast<CompressedWeight*>(weight.get()); // never written: the tensor is read-only
    tensor.owner_ = std::move(weight);
    return tensor;
}

MilTensor::Storage MilTensor::computingStorage(MilElementType type) {
    return isFloat(type) ? Storage::float32 : Storage::int32;
}

std::size_t MilTensor::bytesPerElement(Storage storage) {
    switch (storage) {
    case Storage::float16: return 2;
    case Storage::packed: return 1;
    case Storage::compressed: return 0;
    default: return 4;
    }
}

std::size_t MilTensor::byteCount() const {
    // Packed elements may share a byte, so the size comes from the bits: five 4-bit values take 20
    // bits, and (20 + 7) / 8 = 3 bytes.
    if (storage_ == Storage::packed)
        return (static_cast<std::size_t>(count_) * static_cast<std::size_t>(bitWidth(type_)) + 7) / 8;
    return static_cast<std::size_t>(count_) * bytesPerElement(storage_);
}

const CompressedWeight& MilTensor::compressedWeight() const {
    if (storage_ != Storage::compressed) throw std::logic_error("tensor is not a compressed weight");
    return *static_cast<const CompressedWeight*>(data_);
}

const float* MilTensor::floats() const {
    if (storage_ != Storage::float32) throw std::logic_error("tensor is not held as float32");
    return static_cast<const float*>(data_);
}

// Overloads are chosen by the constness of the tensor object. A read-only view held in a non-const
// variable lands here and throws, so read it through a const reference. The same holds for ints,
// halves and bytes.
float* MilTensor::floats() {
    if (storage_ != Storage::float32 || !writable_) throw std::logic_error("tensor is not writable float32");
    return static_cast<float*>(data_);
}

const std::int32_t* MilTensor::ints() const {
    if (storage_ != Storage::int32) throw std::logic_error("tensor is not held as int32");
    return static_cast<const std::int32_t*>(data_);
}

std::int32_t* MilTensor::ints() {
    if (storage_ != Storage::int32 || !writable_) throw std::logic_error("tensor is not writable int32");
    return static_cast<std::int32_t*>(data_);
}

const std::uint16_t* MilTensor::halves() const {
    if (storage_ != Storage::float16) throw std::logic_error("tensor is not held as float16");
    return static_cast<const std::uint16_t*>(data_);
}

double MilTensor::at(std::int64_t index) const {
    switch (storage_) {
    case Storage::float32: return static_cast<const float*>(data_)[index];
    case Storage::float16: return accelerate::halfToFloat(static_cast<const std::uint16_t*>(data_)[index]);
    case Storage::int32: return static_cast<const std::int32_t*>(data_)[index];
    case Storage::packed: {
        std::int32_t value = 0;
        // Unpacks a single element: the output span has length one and the last argument is the
        // index to start at.
        unpackBits({static_cast<const std::byte*>(data_), byteCount()}, bitWidth(type_), isSigned(type_), {&value, 1},
                   static_cast<std::size_t>(index));
        return value;
    }
    case Storage::compressed: return compressedWeight().at(index);
    }
    return 0;
}

std::vector<std::int64_t> MilTensor::integers() const {
    std::vector<std::int64_t> values(static_cast<std::size_t>(count_));
    for (std::int64_t i = 0; i < count_; ++i) {
        const double value = at(i);
        values[static_cast<std::size_t>(i)] =
            value != value ? 0 : static_cast<std::int64_t>(std::clamp(value, -9.0e18, 9.0e18));
    }
    return values;
}

std::uint16_t* MilTensor::halves() {
    if (storage_ != Storage::float16 || !writable_) throw std::logic_error("tensor is not writable float16");
    return static_cast<std::uint16_t*>(data_);
}

void* MilTensor::bytes() {
    if (!writable_) throw std::logic_error("tensor is not writable");
    return data_;
}

// Only the counts must agree, not the shapes. Elements are copied in row-major order, so [2, 3]
// may be copied into [6].
void MilTensor::copyInto(MilTensor& destination) const {
    if (destination.count_ != count_) throw std::logic_error("copy between tensors of different sizes");
    if (storage_ == Storage::float16 && destination.storage_ == Storage::float32) {
        accelerate::convertHalfToFloat({halves(), static_cast<std::size_t>(count_)},
                                       {destination.floats(), static_cast<std::size_t>(count_)});
        return;
    }
    if (storage_ == Storage::packed || storage_ == Storage::compressed) {
        // The widened copy is float32 or int32, so the second call ends in the plain copy below,
        // or throws if the destination holds the other form.
        widened().copyInto(destination);
        return;
    }
    if (storage_ != destination.storage_) throw std::logic_error("copy between tensors of different storage");
    // The guard keeps null pointers away from memcpy, which may not get them even for zero bytes.
    if (count_ > 0) std::memcpy(destination.bytes(), data_, byteCount());
}

MilTensor MilTensor::widened() const {
    if (storage_ == Storage::packed) {
        MilTensor wide(type_, shape_);
        unpackBits({static_cast<const std::byte*>(data_), byteCount()}, bitWidth(type_), isSigned(type_),
                   {wide.ints(), static_cast<std::size_t>(count_)});
        return wide;
    }
    // The expanded weight may itself be held as halves or packed bits, so it is widened in turn.
    if (storage_ == Storage::compressed) return compressedWeight().expanded().widened();
    // Computing storage is returned as a handle to the same memory, not as a private copy; writing
    // through the result would change this tensor too.
    if (storage_ != Storage::float16) return *this;
    MilTensor wide(type_, shape_);
    accelerate::convertHalfToFloat({halves(), static_cast<std::size_t>(count_)},
                                   {wide.floats(), static_cast<std::size_t>(count_)});
    return wide;
}

MilTensor MilTensor::reshaped(MilShape shape) const {
    MilTensor view = *this;
    // An invalid shape gives no count, which also compares unequal to count_ and throws. The data
    // stays in place, so [2, 3] read as [3, 2] is not a transpose.
    if (elementCount(shape, INT64_MAX / 8) != count_) throw std::logic_error("reshape changes the element count");
    view.shape_ = std::move(shape);
    return view;
}

MilTensor MilTensor::retyped(MilElementType type) const {
    // Compares the computing forms of the two types, so fp16 and fp32 may replace each other. No
    // value is converted or rounded.
    if (computingStorage(type) != computingStorage(type_)) throw std::logic_error("retype changes the storage");
    MilTensor view = *this;
    view.type_ = type;
    return view;
}

} // namespace platform::coreml::mlprogram
