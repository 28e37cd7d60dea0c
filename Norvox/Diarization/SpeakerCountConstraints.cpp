/*
 * Settles a speaker-count range in a fixed order: both bounds are chosen and clamped first,
 * crossed bounds are then reconciled, and the exact count is derived last, so it rests on the
 * final bounds.
 */
#include "Norvox/Diarization/SpeakerCountConstraints.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"

#include <algorithm>
#include <string>

namespace norvox {
namespace {

const AppLogger& speakerCountLogger() {
    static const AppLogger instance("SpeakerCountConstraints");
    return instance;
}

} // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t numEmbeddings,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
    // The upper limit is applied first and the floor last, so zero embeddings still give 1.
    // std::clamp would not do, as it needs low <= high.
    const auto clamp = [numEmbeddings](std::int64_t count) {
        return std::max<std::int64_t>(1, std::min(count, numEmbeddings));
    };
    SpeakerCountConstraints resolved;
    resolved.maxSpeakers = clamp(numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : numEmbeddings);
    resolved.minSpeakers = clamp(numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1);
    // Only separate bounds can cross, since an exact count sets both alike. With 5 embeddings, min
    // 8 and max 3, the bounds become 5 and 3, then 3 and 3.
    if (resolved.minSpeakers > resolved.maxSpeakers) {
        speakerCountLogger().warning("minSpeakers (" + std::to_string(resolved.minSpeakers) + ") > maxSpeakers (" +
                                     std::to_string(resolved.maxSpeakers) + "); clamping minSpeakers to " +
                                     std::to_string(resolved.maxSpeakers));
        resolved.minSpeakers = resolved.maxSpeakers;
    }
    // When the bounds differ, numSpeakers is empty here, because a given count would have made
    // them equal.
    resolved.numSpeakers =
        resolved.minSpeakers == resolved.maxSpeakers ? std::optional(resolved.minSpeakers) : numSpeakers;
    speakerCountLogger().debug("Resolved constraints: numSpeakers=" +
                               (resolved.numSpeakers ? std::to_string(*resolved.numSpeakers) : std::string("nil")) +
                               ", min=" + std::to_string(resolved.minSpeakers) +
                               ", max=" + std::to_string(resolved.maxSpeakers));
    return resolved;
}

} // namespace norvox
