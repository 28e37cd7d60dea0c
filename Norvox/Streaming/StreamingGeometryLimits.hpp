#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// The bounds every streaming engine puts on the geometry a model's "metadata.json" states, so a
// damaged file is refused instead of sizing buffers from it.
namespace norvox::geometrylimits {

// The largest frame count or width a geometry may give.
inline constexpr std::int64_t maxDimension = 100000;
// The most elements one encoder cache may hold.
inline constexpr std::int64_t maxCacheElements = std::int64_t{1} << 30;

// The elements of a cache of `shape` when it has dimensions, each at least 1, and at most
// maxCacheElements elements in all; none otherwise.
std::optional<std::int64_t> cacheElements(const std::vector<std::int64_t>& shape);

} // namespace norvox::geometrylimits
