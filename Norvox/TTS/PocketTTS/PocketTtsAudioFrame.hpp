#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace norvox::PocketTtsSynthesizer {

// One decoded 80 ms frame of a synthesis or session, as the Mimi decoder produced it. A plain
// value; not synchronised.
struct AudioFrame {
    std::vector<float> samples;                 // 1920 mono samples at 24000 Hz
    std::int64_t frameIndex = 0;                // generation step within the chunk, from 0
    std::int64_t chunkIndex = 0;                // the chunk of the text, from 0
    std::int64_t chunkCount = 0;                // chunks of the text
    std::optional<std::int64_t> utteranceIndex; // the session's text piece; none in a synthesis
};

} // namespace norvox::PocketTtsSynthesizer
