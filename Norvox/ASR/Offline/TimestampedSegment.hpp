#pragma once

#include <string>

namespace norvox {

// One timed piece of a Paraformer transcript: a token or a joined subword word.
struct TimestampedSegment {
    double startTime = 0; // from the start of the samples (s)
    double endTime = 0;   // (s)
    std::string text;

    friend bool operator==(const TimestampedSegment&, const TimestampedSegment&) = default;
};

} // namespace norvox
