/*
 * Finds stretches of frames that count one speaker yet have no activation at all, and separately
 * picks the centroid most similar to an embedding by cosine. Neither function keeps state. Runs
 * are half-open frame ranges, and an assignment carries the similarity to every centroid beside
 * the winner.
 */
#include "Norvox/Diarization/Offline/ZeroVoteReembedder.hpp"

#include <algorithm>
#include <cmath>

namespace norvox {

std::vector<ZeroVoteReembedder::FrameRange>
ZeroVoteReembedder::detectRuns(const std::vector<std::int64_t>& speakerCountPerFrame,
                               const std::vector<std::vector<double>>& activationSums, double frameDuration,
                               double minDurationSeconds) {
    // The negated test rejects a NaN duration too.
    if (!(frameDuration > 0)) return {};
    const std::size_t n = std::min(speakerCountPerFrame.size(), activationSums.size());
    const auto zeroVote = [&](std::size_t g) {
        const auto& row = activationSums[g];
        // An empty activation row passes as all zero.
        return speakerCountPerFrame[g] == 1 && std::all_of(row.begin(), row.end(), [](double v) { return v == 0; });
    };
    std::vector<FrameRange> runs;
    std::size_t g = 0;
    while (g < n) {
        if (!zeroVote(g)) {
            ++g;
            continue;
        }
        const std::size_t begin = g;
        while (g < n && zeroVote(g))
            ++g;
        // Here g is one past the run: frames 3 to 6 give {3, 7}, and at 0.5 s per frame they last
        // 2 s, which a minimum of 2 still keeps.
        if (static_cast<double>(g - begin) * frameDuration >= minDurationSeconds) runs.push_back({begin, g});
    }
    return runs;
}

std::optional<ZeroVoteReembedder::Assignment>
ZeroVoteReembedder::assignment(const std::vector<float>& embedding, const std::vector<std::vector<double>>& centroids) {
    if (embedding.empty() || centroids.empty()) return std::nullopt;
    if (!std::all_of(embedding.begin(), embedding.end(), [](float v) { return std::isfinite(v); })) return std::nullopt;
    double embeddingSquares = 0;
    for (const float v : embedding)
        embeddingSquares += static_cast<double>(v) * v;
    Assignment result;
    for (const auto& centroid : centroids) {
        if (centroid.size() != embedding.size()) return std::nullopt;
        double dot = 0, centroidSquares = 0;
        for (std::size_t i = 0; i < centroid.size(); ++i) {
            dot += static_cast<double>(embedding[i]) * centroid[i];
            centroidSquares += centroid[i] * centroid[i];
        }
        const double cosine = dot / std::sqrt(embeddingSquares * centroidSquares);
        // A zero vector gives 0 / 0, so one such centroid voids the whole assignment.
        if (!std::isfinite(cosine)) return std::nullopt;
        // The size before the push is this centroid's index; on a tie the earlier centroid stays.
        if (!result.similarities.empty() && cosine > result.similarities[static_cast<std::size_t>(result.cluster)])
            result.cluster = static_cast<std::int64_t>(result.similarities.size());
        result.similarities.push_back(cosine);
    }
    return result;
}

} // namespace norvox
