#include "Norvox/Streaming/StreamingGeometryLimits.hpp"

namespace norvox::geometrylimits {

std::optional<std::int64_t> cacheElements(const std::vector<std::int64_t>& shape) {
    if (shape.empty()) return std::nullopt;
    std::int64_t elements = 1;
    for (const auto dimension : shape) {
        // Checked before the product, which therefore never overflows.
        if (dimension < 1 || dimension > maxCacheElements / elements) return std::nullopt;
        elements *= dimension;
    }
    return elements;
}

} // namespace norvox::geometrylimits
