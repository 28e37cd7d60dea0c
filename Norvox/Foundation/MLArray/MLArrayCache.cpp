/*
 * Keeps returned arrays in lists keyed by shape and data type, so that later requests can skip
 * allocation. getArray takes from a list or allocates, returnArray puts back while the list has
 * room, and prewarm fills lists ahead of use. An array handed out is no longer in the cache and
 * comes back only through returnArray. lock_ guards the map.
 */
#include "Norvox/Foundation/MLArray/MLArrayCache.hpp"

#include "Norvox/Foundation/MLArray/ANEMemoryUtils.hpp"

#include <algorithm>
#include <functional>

namespace norvox {
namespace {

void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
}

} // namespace

std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const noexcept {
    std::size_t seed = 0;
    combine(seed, key.shape.size());
    for (auto dimension : key.shape)
        combine(seed, std::hash<std::int64_t>{}(dimension));
    combine(seed, static_cast<std::size_t>(platform::coreml::rawValue(key.dataType)));
    return seed;
}

MLArrayCache::MLArrayCache(int maxCacheSize) : maxCacheSize_(maxCacheSize) {}

std::shared_ptr<MLArrayCache::MLMultiArray> MLArrayCache::getArray(const Shape& shape, DataType dataType) {
    {
        std::lock_guard guard(lock_);
        // A key stays after its last array is taken, so an empty list counts as a miss. An array
        // taken from the list is not cleared here.
        if (auto it = cache_.find({shape, dataType}); it != cache_.end() && !it->second.empty()) {
            auto array = std::move(it->second.back());
            it->second.pop_back();
            return array;
        }
    }
    // Runs after the lock is released, so a slow allocation does not hold up other callers.
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(std::shared_ptr<MLMultiArray> array) {
    if (!array) return;
    CacheKey key{array->shape(), array->dataType()};
    std::lock_guard guard(lock_);
    // The more keys there are, the shorter each list may grow: with four keys, a quarter of
    // limitBase, rounded down. Keys with empty lists count too.
    const auto limit = static_cast<std::size_t>(limitBase) / std::max<std::size_t>(cache_.size(), 1);
    auto it = cache_.find(key);
    const std::size_t held = it == cache_.end() ? 0 : it->second.size();
    if (held < limit) cache_[std::move(key)].push_back(std::move(array));
}

void MLArrayCache::prewarm(const std::vector<std::pair<Shape, DataType>>& shapes) {
    if (shapes.empty()) return;
    const std::size_t perEntry = shapes.size() == 1 ? 5 : std::min<std::size_t>(5, limitBase / shapes.size());
    std::lock_guard guard(lock_);
    for (const auto& [shape, dataType] : shapes) {
        std::vector<std::shared_ptr<MLMultiArray>> arrays;
        try {
            for (std::size_t i = 0; i < perEntry; ++i)
                arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
        } catch (const std::exception&) {
            continue; // this entry's arrays are dropped and its key left as it was
        }
        // Replaces what the key held, so a shape listed twice keeps only its last batch.
        cache_[{shape, dataType}] = std::move(arrays);
    }
}

void MLArrayCache::clear() {
    std::lock_guard guard(lock_);
    cache_.clear();
}

std::optional<std::size_t> MLArrayCache::cachedCount(const Shape& shape, DataType dataType) const {
    std::lock_guard guard(lock_);
    auto it = cache_.find({shape, dataType});
    // Tells an unknown key from a known one whose arrays are all taken, which gives 0.
    if (it == cache_.end()) return std::nullopt;
    return it->second.size();
}

std::size_t MLArrayCache::keyCount() const {
    std::lock_guard guard(lock_);
    return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
    static auto* cache = new MLArrayCache(); // never destroyed: callers may return arrays during exit
    return *cache;
}

} // namespace norvox
