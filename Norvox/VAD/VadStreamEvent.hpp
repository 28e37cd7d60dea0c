#pragma once

#include <cstdint>
#include <optional>

namespace norvox {

// The start or the end of speech in a live stream. A plain value.
struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };

    Kind kind = Kind::speechStart;
    std::int64_t sampleIndex = 0; // stream position at 16 kHz, never negative
    std::optional<double> time;   // the position in seconds, rounded; none unless asked for

    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }

    friend bool operator==(const VadStreamEvent&, const VadStreamEvent&) = default;
};

} // namespace norvox
