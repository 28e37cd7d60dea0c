#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace norvox {

// Finds the stretches where the segmentation heard one speaker but no cluster voted, and picks
// the cluster an embedding of such a stretch resembles most. Stateless; safe on any thread.
struct ZeroVoteReembedder {
    // Frames [begin, end) of the global grid.
    struct FrameRange {
        std::size_t begin = 0;
        std::size_t end = 0;
        friend bool operator==(const FrameRange&, const FrameRange&) = default;
    };

    struct Assignment {
        std::int64_t cluster = 0;         // the centroid of the strictly largest cosine, first on ties
        std::vector<double> similarities; // the cosine to every centroid, in centroid order
    };

    // The maximal runs of frames with a speaker count of exactly 1 and all activation sums 0 (an
    // empty row counts as all zero), among the frames both lists cover, that last at least
    // minDurationSeconds; none for a frame duration that is not positive.
    static std::vector<FrameRange> detectRuns(const std::vector<std::int64_t>& speakerCountPerFrame,
                                              const std::vector<std::vector<double>>& activationSums,
                                              double frameDuration, double minDurationSeconds);

    // None for an empty or non-finite embedding, no centroids, a centroid of another length or a
    // cosine that is not finite (a zero vector).
    static std::optional<Assignment> assignment(const std::vector<float>& embedding,
                                                const std::vector<std::vector<double>>& centroids);
};

} // namespace norvox
