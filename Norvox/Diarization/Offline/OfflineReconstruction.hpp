#pragma once

#include "Norvox/Diarization/Offline/OfflineDiarizerConfig.hpp"
#include "Norvox/Diarization/Offline/SegmentationOutput.hpp"
#include "Norvox/Diarization/TimedSpeakerSegment.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvox {

// Turns the whole-file clustering back into time: lays every chunk's local speaker weights on
// one global frame grid, maps local speakers to clusters, picks per frame how many and which
// clusters speak, optionally re-embeds stretches where speech had no voting cluster, collects
// runs into segments ("S" + cluster + 1), merges close segments of one speaker, drops short ones
// and removes overlaps. A value; calls are independent and run on the caller's thread.
class OfflineReconstruction {
public:
    // The embedding of the audio between two times (seconds), or none when it cannot be made.
    using SpanEmbedder = std::function<std::optional<std::vector<float>>(double startSeconds, double endSeconds)>;

    explicit OfflineReconstruction(OfflineDiarizerConfig config, AppLogger logger = AppLogger("OfflineReconstruction"));

    // Segments sorted by start. hardClusters holds, per chunk, the cluster of each local slot;
    // a value outside [0, max(1, centroid count)) marks a slot without a cluster. Never throws:
    // missing weights, slot maps and centroids contribute nothing, no cluster or a zero embedding.
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids,
                                                   const SpanEmbedder& spanEmbedder = {}) const;

    // Speaker id to the mean embedding of its segments. A segment whose embedding length differs
    // from the speaker's first one is left out with a warning.
    std::map<std::string, std::vector<float>>
    buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments) const;

private:
    struct Grid;

    Grid layOutFrames(const SegmentationOutput& segmentation,
                      const std::vector<std::vector<std::int64_t>>& hardClusters, std::size_t clusterCount) const;
    std::vector<std::vector<std::size_t>> activeClusters(const Grid& grid) const;
    void applyZeroVoteReembed(std::vector<std::vector<std::size_t>>& perFrameClusters, const Grid& grid,
                              const std::vector<std::vector<double>>& centroids,
                              const SpanEmbedder& spanEmbedder) const;
    std::vector<TimedSpeakerSegment> collectRuns(const std::vector<std::vector<std::size_t>>& perFrameClusters,
                                                 const Grid& grid,
                                                 const std::vector<std::vector<double>>& centroids) const;
    static std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                          double gapThreshold);
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

    OfflineDiarizerConfig config_;
    AppLogger logger_;
};

} // namespace norvox
