#pragma once

#include <cstdint>

namespace norvox {

// Where two token sequences agree: a run starting at leftStartIndex in the first and
// rightStartIndex in the second, `length` elements long. A plain value.
struct SequenceMatch {
    std::int64_t leftStartIndex = 0;
    std::int64_t rightStartIndex = 0;
    std::int64_t length = 0;

    friend bool operator==(const SequenceMatch&, const SequenceMatch&) = default;
};

} // namespace norvox
