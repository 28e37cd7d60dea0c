#pragma once

#include <cstdint>
#include <vector>

namespace norvox {

// Exposes when a streaming engine confirmed each end of utterance. Engines adopt it beside StreamingAsrManager;
// it is called like their other operations.
class StreamingAsrEouProvider {
public:
    virtual ~StreamingAsrEouProvider() = default;
    // The stream time in milliseconds of every confirmed end of utterance.
    virtual std::vector<std::int64_t> getEouTimestampsMs() const = 0;
};

} // namespace norvox
