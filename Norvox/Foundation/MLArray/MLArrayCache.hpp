#pragma once

#include "platform/coreml/MLMultiArray.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norvox {

// Keeps arrays of a given shape and data type for reuse across inference calls: free arrays
// per key, taken and given back last in, first out. About 100 arrays stay in the cache in all,
// however many keys are in use. Thread safety: every operation runs under one lock (allocation
// of a new array in getArray happens outside it); an array handed out belongs to the caller
// until it is returned, and returning each array once keeps one array from reaching two callers.
class MLArrayCache {
public:
    using MLMultiArray = platform::coreml::MLMultiArray;
    using Shape = MLMultiArray::Shape;
    using DataType = platform::coreml::MLMultiArrayDataType;

    struct CacheKey {
        Shape shape;
        DataType dataType;
        friend bool operator==(const CacheKey&, const CacheKey&) = default;
    };
    // Hashes the shape's length, each dimension in order, then the data type.
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& key) const noexcept;
    };

    explicit MLArrayCache(int maxCacheSize = 100);

    // A cached array of that key (its contents as its last user left them), else a new
    // zero-filled aligned array; throws the allocation error (ANEMemoryUtils::ANEMemoryError).
    std::shared_ptr<MLMultiArray> getArray(const Shape& shape, DataType dataType);
    // Keeps the array while its key holds fewer than 100 / max(1, number of keys) arrays, else drops it.
    void returnArray(std::shared_ptr<MLMultiArray> array);
    // Fills the cache: per entry 5 arrays (one entry) or min(5, 100 / entries), replacing the
    // key's list; an entry whose allocation fails is skipped.
    void prewarm(const std::vector<std::pair<Shape, DataType>>& shapes);
    // Empties the cache; arrays handed out earlier stay valid.
    void clear();

    int maxCacheSize() const { return maxCacheSize_; }
    // The number of free arrays under a key, or none when the key is absent.
    std::optional<std::size_t> cachedCount(const Shape& shape, DataType dataType) const;
    std::size_t keyCount() const;

private:
    static constexpr int limitBase = 100;

    mutable std::mutex lock_;
    std::unordered_map<CacheKey, std::vector<std::shared_ptr<MLMultiArray>>, CacheKeyHash> cache_; // guarded by lock_
    int maxCacheSize_;
};

// The process-wide cache, made on first use and never destroyed.
MLArrayCache& sharedMLArrayCache();

} // namespace norvox
