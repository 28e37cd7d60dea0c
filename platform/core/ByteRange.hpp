#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// A piece of a UTF-8 text as byte offsets [begin, end); what text walkers and pattern matches
// give back, so callers can slice the text they passed in without copying it.
struct ByteRange {
    std::size_t begin = 0;
    std::size_t end = 0;

    std::size_t size() const { return end - begin; }
    bool empty() const { return begin == end; }
    // The piece of `text` this range covers; `text` must be the text the range was taken from.
    std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }

    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

} // namespace platform
