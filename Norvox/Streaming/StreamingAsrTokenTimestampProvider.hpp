#pragma once

#include <cstdint>
#include <vector>

namespace norvox {

// Exposes the start times of a streaming engine's tokens. Engines adopt it beside StreamingAsrManager;
// it is called like their other operations.
class StreamingAsrTokenTimestampProvider {
public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    // One start time in milliseconds from the start of the stream per decoded token, in token order.
    virtual std::vector<std::int64_t> getTokenTimestampsMs() const = 0;
};

} // namespace norvox
