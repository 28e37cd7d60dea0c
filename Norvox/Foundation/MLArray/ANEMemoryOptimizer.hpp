#pragma once

#include "Norvox/Foundation/MLArray/ANEMemoryUtils.hpp"

#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>

namespace norvox {

// Aligned arrays for the diarization models: allocation that reports failures as
// ANEMemoryOptimizer::Error, a pool of named reusable arrays, views, and a fast copy of floats into an
// array's storage. Thread safety: every pool operation runs entirely under bufferLock,
// allocation included; the arrays themselves are not guarded (two users of one pooled key
// share one array).
class ANEMemoryOptimizer {
public:
    using MLMultiArray = platform::coreml::MLMultiArray;
    using Shape = MLMultiArray::Shape;
    using DataType = platform::coreml::MLMultiArrayDataType;

    static constexpr int aneAlignment = ANEMemoryUtils::aneAlignment;
    static constexpr int aneTileSize = ANEMemoryUtils::aneTileSize;

    // Failures of the optimizer, described as the diarization code describes the same faults.
    class Error : public platform::LocalizedError {
    public:
        enum class Case {
            memoryAllocationFailed, // "Failed to allocate ANE-aligned memory."
            invalidArrayBounds,     // "Array bounds exceeded for zero-copy view."
        };
        explicit Error(Case errorCase);
        Case errorCase() const { return case_; }
        friend bool operator==(const Error& a, const Error& b) { return a.case_ == b.case_; }

    private:
        Case case_;
    };

    ANEMemoryOptimizer() = default;

    // A zero-filled aligned array; any failure is Error(memoryAllocationFailed).
    std::shared_ptr<MLMultiArray> createAlignedArray(const Shape& shape, DataType dataType);
    // The array pooled under `key` when its shape and data type are these (contents as its last
    // user left them), else a new zero-filled one that replaces it. A failed allocation leaves
    // the pool as it was.
    std::shared_ptr<MLMultiArray> getPooledBuffer(const std::string& key, const Shape& shape, DataType dataType);
    // Always a new zero-filled array, stored under `key`.
    std::shared_ptr<MLMultiArray> initializePooledBuffer(const std::string& key, const Shape& shape, DataType dataType);
    void clearBufferPool();

    // A view with the aligned layout of `shape` into `from`'s storage, `offset` elements in; a
    // view past the source's end is Error(invalidArrayBounds).
    std::shared_ptr<MLMultiArray> createZeroCopyView(const std::shared_ptr<MLMultiArray>& from, const Shape& shape,
                                                     std::int64_t offset);

    // Copies floats into storage positions offset, offset + 1, ... of a float32 array (strides
    // ignored), at most up to its element count, and with `pad` zeroes the positions after them
    // up to the count. Does nothing for another data type. Throws
    // Error(invalidArrayBounds), touching nothing, for an offset outside 0 ... count or
    // an array whose storage does not hold count elements from its data pointer.
    void optimizedCopy(std::span<const float> from, MLMultiArray& to, std::int64_t offset, bool pad);
    // The same for any other collection of floats, copied value by value.
    template <class Range>
    requires(!std::is_convertible_v<const Range&, std::span<const float>>) void optimizedCopy(const Range& from,
                                                                                              MLMultiArray& to,
                                                                                              std::int64_t offset,
                                                                                              bool pad) {
        auto* storage = writableFloats(to, offset);
        if (!storage) return;
        const auto room = to.count() - offset;
        std::int64_t n = 0;
        for (auto it = std::begin(from); it != std::end(from) && n < room; ++it, ++n)
            storage[offset + n] = *it;
        padAfter(storage, offset + n, to.count(), pad);
    }

    // How many arrays the pool holds (for tests and diagnostics).
    std::size_t pooledCount() const;

private:
    // The float storage of `to`, or null for another data type; refuses a bad offset or storage.
    static float* writableFloats(MLMultiArray& to, std::int64_t offset);
    static void padAfter(float* storage, std::int64_t from, std::int64_t count, bool pad);

    mutable std::mutex bufferLock_;
    std::map<std::string, std::shared_ptr<MLMultiArray>> bufferPool_; // guarded by bufferLock_
};

} // namespace norvox
