#pragma once

#include <cstdint>

namespace norvox {

// One speech segment found by the FSMN detector, in milliseconds from the start of the signal.
struct FsmnVadSegment {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;

    friend bool operator==(const FsmnVadSegment&, const FsmnVadSegment&) = default;
};

} // namespace norvox
