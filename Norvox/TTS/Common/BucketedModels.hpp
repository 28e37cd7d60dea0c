#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

namespace norvox {

// Models compiled for a fixed set of input sizes ("buckets"): an input of size n runs on the
// smallest bucket that holds it, whose model is loaded on first use and kept until clear().
// Not thread-safe: the owning store calls it under its own lock.
template <typename Model> class BucketedModels {
public:
    // `buckets`: integer sizes in ascending order.
    template <std::ranges::input_range Buckets>
    explicit BucketedModels(const Buckets& buckets)
        : buckets_(std::ranges::begin(buckets), std::ranges::end(buckets)) {}

    // The smallest bucket >= size; none above the largest.
    std::optional<std::int64_t> bucketFor(std::int64_t size) const { return bucketFor(buckets_, size); }
    template <std::ranges::forward_range Buckets>
    static std::optional<std::int64_t> bucketFor(const Buckets& buckets, std::int64_t size) {
        const auto found =
            std::ranges::find_if(buckets, [size](auto bucket) { return static_cast<std::int64_t>(bucket) >= size; });
        if (found == std::ranges::end(buckets)) return std::nullopt;
        return static_cast<std::int64_t>(*found);
    }

    // The model of `bucket`, made by `load(bucket)` when none is kept yet. A throwing load keeps
    // nothing, so the next call tries again.
    template <typename Load> const Model& model(std::int64_t bucket, Load&& load) {
        if (const auto found = models_.find(bucket); found != models_.end()) return found->second;
        return models_.emplace(bucket, std::forward<Load>(load)(bucket)).first->second;
    }

    // Keeps `model` for `bucket` unless one is kept already; gives the kept one.
    const Model& keep(std::int64_t bucket, Model model) {
        return models_.try_emplace(bucket, std::move(model)).first->second;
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
