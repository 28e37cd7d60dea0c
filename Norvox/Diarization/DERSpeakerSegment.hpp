#pragma once

#include <functional>
#include <string>

namespace norvox {

// One speaker turn of a reference or a hypothesis scored by DiarizationDER, in seconds; a segment
// whose start is not before its end covers no frame. A value type.
struct DERSpeakerSegment {
    std::string speaker; // free label; the two sides need not share labels
    double start;        // seconds
    double end;          // seconds

    friend bool operator==(const DERSpeakerSegment&, const DERSpeakerSegment&) = default;
};

} // namespace norvox

template <> struct std::hash<norvox::DERSpeakerSegment> {
    std::size_t operator()(const norvox::DERSpeakerSegment& segment) const noexcept {
        std::size_t hash = std::hash<std::string>{}(segment.speaker);
        for (double value : {segment.start, segment.end})
            hash = hash * 31 + std::hash<double>{}(value);
        return hash;
    }
};
