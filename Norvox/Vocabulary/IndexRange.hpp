#pragma once

#include <cstddef>

namespace norvox {

// A half-open range of positions [lower, upper): list indices or UTF-8 byte offsets.
struct IndexRange {
    std::size_t lower = 0;
    std::size_t upper = 0;

    bool isEmpty() const { return lower >= upper; }
    friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

} // namespace norvox
