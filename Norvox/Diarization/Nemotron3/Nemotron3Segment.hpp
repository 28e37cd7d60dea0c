#pragma once

#include <cstdint>

namespace norvox {

// One stretch of a speaker slot's activity in a Nemotron 3 probability matrix.
struct Nemotron3Segment {
    std::int64_t speakerIndex = 0; // 0-based slot
    float startSeconds = 0;
    float endSeconds = 0; // exclusive

    friend bool operator==(const Nemotron3Segment&, const Nemotron3Segment&) = default;
};

} // namespace norvox
