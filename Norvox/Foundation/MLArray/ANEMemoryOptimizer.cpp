/*
 * Wraps ANEMemoryUtils for callers that want one error type, keeps named arrays for reuse, and
 * copies floats into array storage. The pool functions allocate through createAlignedArray while
 * holding bufferLock_, which works because that function takes no lock itself. The copy goes
 * through writableFloats, which checks the target, and then padAfter, which clears what the copy
 * left over.
 */
#include "Norvox/Foundation/MLArray/ANEMemoryOptimizer.hpp"

#include <algorithm>
#include <cstring>

namespace norvox {
namespace {

const char* describe(ANEMemoryOptimizer::Error::Case errorCase) {
    switch (errorCase) {
    case ANEMemoryOptimizer::Error::Case::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
    case ANEMemoryOptimizer::Error::Case::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
    }
    return "Failed to allocate ANE-aligned memory.";
}

} // namespace

ANEMemoryOptimizer::Error::Error(Case errorCase) : platform::LocalizedError(describe(errorCase)), case_(errorCase) {}

std::shared_ptr<ANEMemoryOptimizer::MLMultiArray> ANEMemoryOptimizer::createAlignedArray(const Shape& shape,
                                                                                         DataType dataType) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (const std::exception&) {
        throw Error(Error::Case::memoryAllocationFailed);
    }
}

std::shared_ptr<ANEMemoryOptimizer::MLMultiArray>
ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const Shape& shape, DataType dataType) {
    std::lock_guard guard(bufferLock_);
    if (auto it = bufferPool_.find(key);
        it != bufferPool_.end() && it->second->shape() == shape && it->second->dataType() == dataType) {
        return it->second;
    }
    // Made before the map is touched, so a throw here keeps the old entry. Replacing that entry
    // drops only the pool's reference; users of the old array still hold it.
    auto made = createAlignedArray(shape, dataType);
    bufferPool_[key] = made;
    return made;
}

std::shared_ptr<ANEMemoryOptimizer::MLMultiArray>
ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const Shape& shape, DataType dataType) {
    std::lock_guard guard(bufferLock_);
    auto made = createAlignedArray(shape, dataType);
    bufferPool_[key] = made;
    return made;
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard guard(bufferLock_);
    bufferPool_.clear();
}

std::size_t ANEMemoryOptimizer::pooledCount() const {
    std::lock_guard guard(bufferLock_);
    return bufferPool_.size();
}

std::shared_ptr<ANEMemoryOptimizer::MLMultiArray>
ANEMemoryOptimizer::createZeroCopyView(const std::shared_ptr<MLMultiArray>& from, const Shape& shape,
                                       std::int64_t offset) {
    try {
        return ANEMemoryUtils::createZeroCopyView(from, offset, shape, ANEMemoryUtils::calculateOptimalStrides(shape));
    } catch (const ANEMemoryUtils::ANEMemoryError&) {
        // Only ANEMemoryError is translated; an exception from the array type's constructor passes
        // through unchanged.
        throw Error(Error::Case::invalidArrayBounds);
    }
}

float* ANEMemoryOptimizer::writableFloats(MLMultiArray& to, std::int64_t offset) {
    if (to.dataType() != DataType::float32) return nullptr;
    // An offset equal to count is accepted and leaves no room to copy. The returned pointer is the
    // start of storage, so callers add the offset themselves.
    if (offset < 0 || offset > to.count() || to.hasNegativeStride() || to.storageSpan() < to.count()) {
        throw Error(Error::Case::invalidArrayBounds);
    }
    return static_cast<float*>(to.dataPointer());
}

void ANEMemoryOptimizer::padAfter(float* storage, std::int64_t from, std::int64_t count, bool pad) {
    if (pad && from < count) std::fill(storage + from, storage + count, 0.0f);
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> from, MLMultiArray& to, std::int64_t offset, bool pad) {
    auto* storage = writableFloats(to, offset);
    if (!storage) return;
    // For count 10 and offset 6, eight floats give n = 4 and three give n = 3, leaving position 9
    // to padAfter.
    const auto n = std::min<std::int64_t>(to.count() - offset, static_cast<std::int64_t>(from.size()));
    // memmove allows the source to overlap the array's own storage.
    if (n > 0) std::memmove(storage + offset, from.data(), static_cast<std::size_t>(n) * sizeof(float));
    padAfter(storage, offset + n, to.count(), pad);
}

} // namespace norvox
