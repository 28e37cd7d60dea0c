/*
 * Turns per-chunk speaker weights and cluster labels into timed speaker segments. buildSegments
 * runs the steps in a fixed order: layOutFrames fills a Grid, activeClusters picks clusters per
 * frame from it, applyZeroVoteReembed may replace some picks, and collectRuns, mergeSegments and
 * sanitize shape the picks into a list. The Grid is not changed once layOutFrames returns it, so
 * the later steps work from the same counts and averages. The object keeps nothing between calls
 * but its configuration and logger. buildSpeakerDatabase is separate and takes a finished list of
 * segments.
 */
#include "Norvox/Diarization/Offline/OfflineReconstruction.hpp"

#include "Norvox/Diarization/Offline/ZeroVoteReembedder.hpp"
#include "platform/core/DecimalText.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace norvox {

// The frames of the whole recording with what every chunk contributed to them.
struct OfflineReconstruction::Grid {
    double frameDuration = 0;                     // seconds per frame
    std::size_t clusterCount = 1;                 // K
    std::int64_t localSpeakers = 0;               // slots per chunk
    std::vector<std::vector<double>> activations; // [frame][cluster] summed best slot weights
    // Ranks the clusters of a frame and scores the segments, while the sums in activations go to
    // the zero-vote detection.
    std::vector<std::vector<double>> averages;    // [frame][cluster] activation per vote
    std::vector<double> weightSums;               // [frame] all slot weights of the chunk frames on it
    std::vector<std::int64_t> hits;               // [frame] chunk frames that landed on it
    std::vector<std::int64_t> speakerCounts;      // [frame] speakers heard there

    // Zero when layOutFrames gave up before sizing the vectors, which buildSegments takes as "no
    // segments".
    std::size_t frames() const { return hits.size(); }
};

namespace {

// One open run of a cluster.
struct Accumulator {
    // A run is opened with its first frame already counted, so frameCount is at least 1 when the
    // mean score is taken.
    double start = 0;    // seconds
    double end = 0;      // seconds
    double scoreSum = 0; // per-frame average activations
    std::int64_t frameCount = 0;
};

std::string twoDecimals(double value) { return platform::decimalText(value, 2); }

std::string threeDecimals(double value) { return platform::decimalText(value, 3); }

float clampUnit(double value) { return static_cast<float>(std::clamp(value, 0.0, 1.0)); }

// The grid frame nearest to a time, halves away from zero, inside [0, frames).
std::size_t frameAt(double seconds, double frameDuration, std::size_t frames) {
    const double position = std::round(seconds / frameDuration);
    // Written as a negation so that NaN lands here too. Neither NaN nor a negative value may reach
    // the cast to an unsigned type below. The caller must pass at least one frame, or frames - 1
    // would wrap around.
    if (!(position > 0)) return 0;
    return position >= static_cast<double>(frames - 1) ? frames - 1 : static_cast<std::size_t>(position);
}

std::string speakerName(std::size_t cluster) { return "S" + std::to_string(cluster + 1); }

} // namespace

OfflineReconstruction::OfflineReconstruction(OfflineDiarizerConfig config, AppLogger logger)
    : config_(std::move(config)), logger_(std::move(logger)) {}

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const {
    const double fd = segmentation.frameDuration;
    // The frame duration is a divisor for the whole grid, so zero, negative, NaN and infinite
    // values end the call here.
    if (segmentation.numChunks <= 0 || segmentation.numFrames <= 0 || !(fd > 0) || !std::isfinite(fd)) return {};
    // Without centroids there is still one cluster, so slots labelled 0 keep counting and come out
    // as S1 with an empty embedding.
    const Grid grid = layOutFrames(segmentation, hardClusters, std::max<std::size_t>(1, centroids.size()));
    if (grid.frames() == 0) return {};
    auto perFrameClusters = activeClusters(grid);
    // The new embedding is compared with the centroids, so there must be some. This has to precede
    // collectRuns, which reads the changed picks.
    if (config_.zeroVoteReembed.enabled && spanEmbedder && !centroids.empty())
        applyZeroVoteReembed(perFrameClusters, grid, centroids, spanEmbedder);
    auto segments = collectRuns(perFrameClusters, grid, centroids);
    // Merging comes before the length test in sanitize so that short pieces can survive together:
    // with a minimum of 1 s, two neighbouring pieces of 0.6 s pass once joined but would both be
    // dropped alone.
    segments = mergeSegments(std::move(segments), std::max(config_.postProcessing.minGapDurationSeconds,
                                                           config_.segmentation.minDurationOff));
    return sanitize(std::move(segments));
}

// Places each stored chunk frame on the grid by its time, so frames of overlapping chunks add up
// on the same grid frame, then derives averages and speaker counts from the sums.
OfflineReconstruction::Grid
OfflineReconstruction::layOutFrames(const SegmentationOutput& segmentation,
                                    const std::vector<std::vector<std::int64_t>>& hardClusters,
                                    std::size_t clusterCount) const {
    const double fd = segmentation.frameDuration;
    const auto chunks = static_cast<std::size_t>(segmentation.numChunks);
    // A chunk without a stored offset is placed as if windows followed each other without overlap:
    // with a 10 s window, chunk 3 starts at 30 s.
    const auto offset = [&](std::size_t c) {
        return c < segmentation.chunkOffsets.size()
                   ? segmentation.chunkOffsets[c]
                   : config_.segmentation.windowDurationSeconds * static_cast<double>(c);
    };
    // Takes the furthest end over all chunks, so offsets need not be ascending. A last chunk at 50
    // s with 100 frames of 0.5 s covers 100 s, hence 200 grid frames.
    double covered = 0;
    for (std::size_t c = 0; c < chunks; ++c)
        covered = std::max(covered, offset(c) + fd * static_cast<double>(segmentation.numFrames));
    const double frameCount = std::ceil(covered / fd);
    Grid grid;
    // A recording longer than the grid can address (a broken offset) gives no segments.
    if (!std::isfinite(frameCount) || frameCount > 1e9) return grid;
    const auto frames = std::max<std::size_t>(1, static_cast<std::size_t>(frameCount));
    grid.frameDuration = fd;
    grid.clusterCount = clusterCount;
    grid.localSpeakers = segmentation.numSpeakers;
    grid.activations.assign(frames, std::vector<double>(clusterCount, 0.0));
    std::vector<std::vector<std::int64_t>> votes(frames, std::vector<std::int64_t>(clusterCount, 0));
    grid.weightSums.assign(frames, 0.0);
    grid.hits.assign(frames, 0);

    // Stands in for a chunk with no slot map. Its negative labels fail the range test below, so
    // the chunk casts no votes but its weights still raise the speaker count.
    const std::vector<std::int64_t> noSlots(
        static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numSpeakers)), -2);
    std::vector<double> best(clusterCount);
    const auto stored = static_cast<std::size_t>(segmentation.storedWeightWindows());
    for (std::size_t c = 0; c < chunks && c < stored; ++c) {
        const auto& slots = c < hardClusters.size() ? hardClusters[c] : noSlots;
        for (std::size_t d = 0; d < static_cast<std::size_t>(segmentation.numFrames); ++d) {
            const auto row = segmentation.speakerWeightsOf(static_cast<std::int64_t>(c), static_cast<std::int64_t>(d));
            const std::size_t g = frameAt(offset(c) + fd * static_cast<double>(d), fd, frames);
            // Local slots that share a cluster count once, with their strongest weight. Slots {0,
            // 0, 1} with weights {0.9, 0.4, 0.2} give cluster 0 a best of 0.9 and cluster 1 a best
            // of 0.2.
            std::fill(best.begin(), best.end(), 0.0);
            for (std::size_t j = 0; j < std::min(slots.size(), row.size()); ++j) {
                const std::int64_t k = slots[j];
                if (k >= 0 && static_cast<std::size_t>(k) < clusterCount)
                    best[static_cast<std::size_t>(k)] = std::max(best[static_cast<std::size_t>(k)], double(row[j]));
            }
            // Sums the full row, including slots without a cluster, so the number of speakers does
            // not depend on how slots were labelled. A frame can therefore have speakers but no
            // votes.
            grid.weightSums[g] += std::accumulate(row.begin(), row.end(), 0.0);
            ++grid.hits[g];
            // Only positive weights vote, so a chunk where the cluster is silent does not dilute
            // the average: 0.8 in one chunk and 0 in another stays 0.8, not 0.4.
            for (std::size_t k = 0; k < clusterCount; ++k)
                if (best[k] > 0) {
                    grid.activations[g][k] += best[k];
                    ++votes[g][k];
                }
        }
    }

    grid.averages = grid.activations;
    grid.speakerCounts.assign(frames, 0);
    // A frame cannot hold more speakers than a chunk has slots or than there are clusters. This
    // also keeps the count within the list activeClusters picks from.
    const auto countLimit = std::min<std::int64_t>(segmentation.numSpeakers, static_cast<std::int64_t>(clusterCount));
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::size_t g = 0; g < frames; ++g) {
        for (std::size_t k = 0; k < clusterCount; ++k)
            grid.averages[g][k] = votes[g][k] > 0 ? grid.activations[g][k] / static_cast<double>(votes[g][k]) : 0.0;
        // Grid frames that no chunk frame reached keep a count of 0 and stay out of the histogram.
        if (grid.hits[g] == 0) continue;
        // Halves go to even: two speakers at an average of 2.5 and of 1.5.
        const double count = std::nearbyint(grid.weightSums[g] / static_cast<double>(grid.hits[g]));
        grid.speakerCounts[g] = std::isfinite(count) ? std::clamp<std::int64_t>(static_cast<std::int64_t>(count), 0,
                                                                                std::max<std::int64_t>(0, countLimit))
                                                     : 0;
        ++histogram[grid.speakerCounts[g]];
    }
    if (!histogram.empty()) {
        std::string text;
        for (const auto& [count, frameTotal] : histogram)
            text += (text.empty() ? "" : ", ") + std::to_string(count) + ":" + std::to_string(frameTotal);
        logger_.debug("Speaker-count histogram " + text);
    }
    return grid;
}

// Picks, for each frame, as many clusters as its speaker count asks for, highest average first.
std::vector<std::vector<std::size_t>> OfflineReconstruction::activeClusters(const Grid& grid) const {
    std::vector<std::vector<std::size_t>> perFrame(grid.frames());
    std::vector<std::size_t> order(grid.clusterCount);
    for (std::size_t g = 0; g < grid.frames(); ++g) {
        const auto n = static_cast<std::size_t>(grid.speakerCounts[g]);
        if (n == 0) continue;
        // Refilled for each frame because the stable sort leaves ties in their incoming order.
        // Equal averages thus go to the lowest cluster index; a frame with one speaker and no
        // votes gets cluster 0, the tie-break assignment that re-embedding may replace.
        std::iota(order.begin(), order.end(), 0);
        const auto& averages = grid.averages[g];
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return averages[a] > averages[b]; });
        perFrame[g].assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(n, order.size())));
    }
    return perFrame;
}

// Gives each detected stretch the cluster chosen from its own audio. A stretch that yields no
// choice keeps what activeClusters picked.
void OfflineReconstruction::applyZeroVoteReembed(std::vector<std::vector<std::size_t>>& perFrameClusters,
                                                 const Grid& grid, const std::vector<std::vector<double>>& centroids,
                                                 const SpanEmbedder& spanEmbedder) const {
    const auto runs = ZeroVoteReembedder::detectRuns(grid.speakerCounts, grid.activations, grid.frameDuration,
                                                     config_.zeroVoteReembed.minDurationSeconds);
    for (const auto& run : runs) {
        // The run's end is exclusive, so it maps to the moment the last frame finishes: frames 4
        // up to 10 at 0.5 s each span 2 s to 5 s.
        const double start = grid.frameDuration * static_cast<double>(run.begin);
        const double end = grid.frameDuration * static_cast<double>(run.end);
        const std::string span = "Zero-vote re-embed [" + twoDecimals(start) + "s\u2013" + twoDecimals(end) + "s]: ";
        const auto embedding = spanEmbedder(start, end);
        // Both a missing embedding and a failed comparison with the centroids arrive as an empty
        // choice and share the warning below.
        const auto chosen = embedding ? ZeroVoteReembedder::assignment(*embedding, centroids) : std::nullopt;
        if (!chosen) {
            logger_.warning(span + "embedding failed; keeping tie-break assignment");
            continue;
        }
        // Replaces the frame's list outright, so a frame that had several picks is left with one
        // speaker.
        for (std::size_t g = run.begin; g < run.end; ++g)
            perFrameClusters[g] = {static_cast<std::size_t>(chosen->cluster)};
        std::string message =
            span + "assigned " + speakerName(static_cast<std::size_t>(chosen->cluster)) + " (cosines [";
        for (std::size_t i = 0; i < chosen->similarities.size(); ++i) {
            if (i > 0) message += ", ";
            message += threeDecimals(chosen->similarities[i]);
        }
        message += "])";
        logger_.info(message);
    }
}

// Walks the frames with one open run per active cluster, so overlapping speakers are tracked side
// by side. Segments are emitted when their run closes, hence not in order of start; mergeSegments
// sorts them.
std::vector<TimedSpeakerSegment>
OfflineReconstruction::collectRuns(const std::vector<std::vector<std::size_t>>& perFrameClusters, const Grid& grid,
                                   const std::vector<std::vector<double>>& centroids) const {
    const double fd = grid.frameDuration;
    const std::size_t zeroLength = centroids.empty() ? 0 : centroids.front().size();
    std::vector<TimedSpeakerSegment> segments;
    // The embedding is the cluster's centroid narrowed to float, not one measured on the segment.
    // The quality is the mean of the run's per-frame averages.
    const auto emit = [&](std::size_t cluster, const Accumulator& run, double end) {
        std::vector<float> embedding(zeroLength, 0.0f);
        if (cluster < centroids.size()) embedding.assign(centroids[cluster].begin(), centroids[cluster].end());
        segments.emplace_back(speakerName(cluster), std::move(embedding), static_cast<float>(run.start),
                              static_cast<float>(end), clampUnit(run.scoreSum / static_cast<double>(run.frameCount)));
    };
    std::map<std::size_t, Accumulator> open;
    for (std::size_t g = 0; g < perFrameClusters.size(); ++g) {
        const double t = fd * static_cast<double>(g);
        const auto& active = perFrameClusters[g];
        for (auto it = open.begin(); it != open.end();) {
            if (std::find(active.begin(), active.end(), it->first) != active.end()) {
                ++it;
                continue;
            }
            // The run ends where the first frame without the cluster begins. Active in frames 2 to
            // 4 at 0.5 s each, it starts at 1 s and closes at frame 5, giving 2.5 s.
            if (it->second.start < t) emit(it->first, it->second, t);
            it = open.erase(it);
        }
        for (const std::size_t k : active) {
            const double score = k < grid.averages[g].size() ? grid.averages[g][k] : 0.0;
            // Leaves an already open run untouched and returns it, so its start survives while the
            // lines below extend it.
            auto [it, fresh] = open.try_emplace(k, Accumulator{t, t + fd, score, 1});
            if (fresh) continue;
            it->second.end = t + fd;
            it->second.scoreSum += score;
            ++it->second.frameCount;
        }
    }
    // Runs that last to the final frame have no later frame to close them, so they use the end
    // they recorded themselves.
    for (const auto& [cluster, run] : open)
        if (run.start < run.end) emit(cluster, run, run.end);
    return segments;
}

// Joins neighbours in start order when they have the same speaker and a small enough gap. Only
// adjacent entries are compared, so another speaker's segment starting between two of one speaker
// keeps them apart.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) {
    if (segments.empty()) return {};
    std::stable_sort(segments.begin(), segments.end(),
                     [](const auto& a, const auto& b) { return a.startTimeSeconds < b.startTimeSeconds; });
    std::vector<TimedSpeakerSegment> merged;
    TimedSpeakerSegment current = segments.front();
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const auto& next = segments[i];
        // Negative when the two overlap, which then passes any threshold of zero or more.
        const double gap = double(next.startTimeSeconds) - double(current.endTimeSeconds);
        if (next.speakerId != current.speakerId || !(gapThreshold >= gap)) {
            merged.push_back(std::move(current));
            current = next;
            continue;
        }
        const double d1 = current.durationSeconds(), d2 = next.durationSeconds();
        // Weighted by duration: 3 s at 0.8 and 1 s at 0.4 give (2.4 + 0.4) / 4 = 0.7. The plain
        // mean avoids dividing by zero when both are empty.
        const double quality = d1 + d2 > 0 ? (d1 * current.qualityScore + d2 * next.qualityScore) / (d1 + d2)
                                           : (double(current.qualityScore) + next.qualityScore) / 2;
        // The next segment may end inside the current one, so the later end wins. The first
        // segment's embedding is kept.
        current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                      std::max(current.endTimeSeconds, next.endTimeSeconds), clampUnit(quality));
    }
    merged.push_back(std::move(current));
    return merged;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
    // excludeOverlaps depends on ascending starts, since it compares each segment just with the
    // last one kept.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const auto& a, const auto& b) { return a.startTimeSeconds < b.startTimeSeconds; });
    const auto shortest =
        static_cast<float>(std::max(config_.embedding.minSegmentDurationSeconds, config_.segmentation.minDurationOn));
    // The stricter of the two minimums applies, and a segment of exactly that length stays.
    std::erase_if(segments, [&](const auto& segment) { return segment.durationSeconds() < shortest; });
    return config_.postProcessing.exclusiveSegments ? excludeOverlaps(segments) : segments;
}

// Earlier segments win: a later one is cut to begin where the last kept one ends, and dropped if
// too little is left. Kept ends rise steadily, so the last kept end is also the furthest.
std::vector<TimedSpeakerSegment>
OfflineReconstruction::excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const {
    std::vector<TimedSpeakerSegment> kept;
    for (const auto& segment : segments) {
        const float start =
            kept.empty() ? segment.startTimeSeconds : std::max(segment.startTimeSeconds, kept.back().endTimeSeconds);
        const float end = segment.endTimeSeconds;
        if (!(end > start) || end - start < config_.embedding.minSegmentDurationSeconds) continue;
        const float own = segment.durationSeconds();
        // Quality shrinks with the share that remains. After a segment of 0 to 5 s, one of 4 to 7
        // s at 0.9 becomes 5 to 7 s with 2/3 of its quality, 0.6.
        const double fraction = own > 0 ? double(end - start) / own : 1.0;
        kept.emplace_back(segment.speakerId, segment.embedding, start, end,
                          clampUnit(std::min(1.0, fraction * segment.qualityScore)));
    }
    return kept;
}

std::map<std::string, std::vector<float>>
OfflineReconstruction::buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments) const {
    std::map<std::string, std::pair<std::vector<float>, std::size_t>> sums;
    for (const auto& segment : segments) {
        // The speaker's first segment seeds the sum with a count of 1 and fixes the embedding
        // length the later ones must match.
        auto [it, fresh] = sums.try_emplace(segment.speakerId, segment.embedding, 1);
        if (fresh) continue;
        auto& [sum, count] = it->second;
        if (segment.embedding.size() != sum.size()) {
            logger_.warning("Skipping a segment of " + segment.speakerId + " with an embedding of " +
                            std::to_string(segment.embedding.size()) + " values instead of " +
                            std::to_string(sum.size()));
            continue;
        }
        for (std::size_t i = 0; i < sum.size(); ++i)
            sum[i] += segment.embedding[i];
        // Reached just for segments that were added, so skipped ones do not pull the mean down.
        // Each counts equally, whatever its duration.
        ++count;
    }
    std::map<std::string, std::vector<float>> database;
    for (auto& [speaker, entry] : sums) {
        const float scale = 1.0f / static_cast<float>(entry.second);
        for (auto& value : entry.first)
            value *= scale;
        database.emplace(speaker, std::move(entry.first));
    }
    return database;
}

} // namespace norvox
