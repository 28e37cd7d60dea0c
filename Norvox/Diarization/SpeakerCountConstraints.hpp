#pragma once

#include <cstdint>
#include <optional>

namespace norvox {

// Consistent speaker-count bounds made from the optional exact count and bounds a caller gives:
// 1 <= minSpeakers <= maxSpeakers, and numSpeakers, when present, equals both. A value type;
// resolve() logs under the category "SpeakerCountConstraints".
struct SpeakerCountConstraints {
    std::optional<std::int64_t> numSpeakers; // an exact count
    std::int64_t minSpeakers;
    std::int64_t maxSpeakers;

    // Bounds for numEmbeddings embeddings: the exact count wins over the bounds, every candidate
    // is clamped to [1, numEmbeddings] (1 when there are none), and a lower bound above the upper
    // one is lowered to it with a warning.
    static SpeakerCountConstraints resolve(std::int64_t numEmbeddings, std::optional<std::int64_t> numSpeakers,
                                           std::optional<std::int64_t> minSpeakers,
                                           std::optional<std::int64_t> maxSpeakers);

    friend bool operator==(const SpeakerCountConstraints&, const SpeakerCountConstraints&) = default;
};

} // namespace norvox
