#pragma once

#include "platform/coreml/mlprogram/MilElementType.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform::coreml::mlprogram {

class CompressedWeight;

using MilShape = std::vector<std::int64_t>;

// The element count of `shape`, or none when a dimension is negative or the count passes `limit`.
std::optional<std::int64_t> elementCount(const MilShape& shape, std::int64_t limit);
// Packed row-major strides of a shape.
std::vector<std::int64_t> stridesOf(const MilShape& shape);
// "[1, 80, 100]" (the model runtime's describeShape, in the overload set of the other describe forms).
std::string describe(const MilShape& shape);

// One value while a program runs: an element type, a packed row-major shape and its storage.
// Floats are held as float32 (fp16 values rounded to half precision), integers and bools as
// int32; fp16 constants may also be held as half-precision views of a weight file, integer
// constants of up to eight bits as their packed bits (`packed`: least significant bits first, as
// the weight file stores them) and the compressed weight forms as a CompressedWeight: only
// kernels that say so read those forms (the others get a widened or expanded copy at load,
// made once). A tensor either owns its
// storage or views storage that `owner` keeps alive (a weight file, a plan's workspace).
// A tensor is a handle: copies share the storage. Not guarded; read-only views and constants
// may be read from any thread.
class MilTensor {
public:
    enum class Storage : std::uint8_t { float32, float16, int32, packed, compressed };

    MilTensor() = default;
    // New zero-filled, 64-byte aligned storage of the computing form of `type`. Throws
    // PlatformError (generic) when it cannot be allocated.
    MilTensor(MilElementType type, MilShape shape);
    // The same with a storage of choice (float16 for constants kept in half precision).
    MilTensor(MilElementType type, MilShape shape, Storage storage);
    // A compressed weight, read through its own accessors.
    static MilTensor compressed(std::shared_ptr<const CompressedWeight> weight);
    // Storage owned elsewhere; `writable` says whether kernels may write it.
    static MilTensor view(MilElementType type, MilShape shape, Storage storage, const void* data,
                          std::shared_ptr<const void> owner, bool writable);

    // float32 for the floats, int32 for integers and bool.
    static Storage computingStorage(MilElementType type);
    // 1 for packed storage (whose elements may be narrower: see byteCount), 0 for compressed.
    static std::size_t bytesPerElement(Storage storage);

    MilElementType type() const { return type_; }
    Storage storage() const { return storage_; }
    const MilShape& shape() const { return shape_; }
    std::int64_t count() const { return count_; }
    std::size_t rank() const { return shape_.size(); }
    bool empty() const { return data_ == nullptr && count_ == 0 && shape_.empty(); }
    // The bytes of the storage (packed bits rounded up to whole bytes; 0 for a compressed weight).
    std::size_t byteCount() const;

    // Typed access; the storage must be of that form (std::logic_error otherwise), and the
    // mutable forms need a writable tensor.
    const float* floats() const;
    float* floats();
    const std::int32_t* ints() const;
    std::int32_t* ints();
    const std::uint16_t* halves() const;
    std::uint16_t* halves();
    const void* bytes() const { return data_; }
    // The weight behind compressed storage (std::logic_error for other storage).
    const CompressedWeight& compressedWeight() const;
    void* bytes();

    // Copies every element into `destination` (same element count; float32 or int32 storage),
    // widening halves.
    void copyInto(MilTensor& destination) const;

    // The element at a row-major index, as a double, whatever the storage.
    double at(std::int64_t index) const;
    // Every element as an integer (for small index and shape tensors); floats are truncated.
    std::vector<std::int64_t> integers() const;

    // The same values in computing storage: float32 for halves and compressed floats, int32 for
    // packed integers (a new tensor in those cases, else this one).
    MilTensor widened() const;
    // A view of the same storage under another shape of the same element count.
    MilTensor reshaped(MilShape shape) const;
    // The same storage under another element type of the same storage form (bool <-> int32, ...).
    MilTensor retyped(MilElementType type) const;

private:
    MilElementType type_ = MilElementType::fp32;
    Storage storage_ = Storage::float32;
    MilShape shape_;
    std::int64_t count_ = 0;
    void* data_ = nullptr;
    bool writable_ = false;
    std::shared_ptr<const void> owner_;
};

} // namespace platform::coreml::mlprogram
