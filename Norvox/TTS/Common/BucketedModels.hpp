#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace norvox {

// Models compiled for a fixed set of input sizes ("buckets"): an input of size n runs on the
// smallest bucket that holds it, whose model is loaded on first use and kept until clear().
// Not thread-safe: the owning store calls it under its own lock.
template <typename Model> class BucketedModels {
public:
    // `buckets` in ascending order.
    explicit BucketedModels(std::span<const std::int64_t> buckets) : buckets_(buckets.begin(), buckets.end()) {}

    // The smallest bucket >= size; none above the largest.
    std::optional<std::int64_t> bucketFor(std::int64_t size) const { return bucketFor(buckets_, size); }
    static std::optional<std::int64_t> bucketFor(std::span<const std::int64_t> buckets, std::int64_t size) {
        const auto found = std::ranges::lower_bound(buckets, size);
        if (found == buckets.end()) return std::nullopt;
        return *found;
    }

    // The model of `bucket`, made by `load(bucket)` when none is kept yet. A throwing load keeps
    // nothing, so the next call tries again.
    template <typename Load> const Model& model(std::int64_t bucket, Load&& load) {
        if (const auto found = models_.find(bucket); found != models_.end()) return found->second;
        return models_.emplace(bucket, std::forward<Load>(load)(bucket)).first->second;
    }

    // The kept model of `bucket`, or null.
    const Model* find(std::int64_t bucket) const {
        const auto found = models_.find(bucket);
        return found == models_.end() ? nullptr : &found->second;
    }

    void clear() { models_.clear(); }
    std::size_t loadedCount() const { return models_.size(); }

private:
    std::vector<std::int64_t> buckets_;
    std::map<std::int64_t, Model> models_;
};

} // namespace norvox
