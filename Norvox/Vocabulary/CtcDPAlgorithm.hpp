#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace norvox {

// Finds where a keyword, given as CTC token ids, is most likely spoken in a stretch of CTC
// log-probabilities: a CTC forward pass restricted to the keyword whose path may start and
// end at any frame (word spotting). Frames are rows of natural-log probabilities indexed by
// token id; rows need not share a length (every lookup checks the id against its row). The id
// ContextBiasingConstants::wildcardTokenId matches any one frame at no cost. Pure functions;
// safe from any thread. Cost: O(T · (2N + 1)) time and memory per call.
struct CtcDPAlgorithm {
    CtcDPAlgorithm() = delete;

    using Frames = std::span<const std::vector<float>>;

    // The best paths over the first r frames (rows 0...T) that have matched the first m keyword
    // symbols (columns 0...N): their score (the most negative finite float where none exists;
    // column 0 is 0), start frame and end frame (one past the last frame matched to a keyword
    // symbol), so a match covers frames backtrack ..< lastMatch.
    struct Table {
        std::size_t rows = 0;
        std::size_t columns = 0;
        std::vector<float> dp;
        std::vector<int> backtrack;
        std::vector<int> lastMatch;

        float score(std::size_t row, std::size_t column) const { return dp[row * columns + column]; }
        int start(std::size_t row, std::size_t column) const { return backtrack[row * columns + column]; }
        int end(std::size_t row, std::size_t column) const { return lastMatch[row * columns + column]; }
    };

    // One occurrence: the path score per non-wildcard token and its half-open frame range.
    struct Detection {
        float score = 0;
        int startFrame = 0;
        int endFrame = 0;

        friend bool operator==(const Detection&, const Detection&) = default;
    };

    // The forward pass. An empty keyword gives the initial tables without running.
    static Table fillDPTable(Frames logProbs, const std::vector<int>& keywordTokens, int blankId);
    // The ids that are not the wildcard.
    static int nonWildcardCount(const std::vector<int>& keywordTokens);
    // Every local peak of the normalised final column that reaches `minScore`, in increasing
    // end row; failing any, the best row when it reaches `minScore`. With `mergeOverlap`
    // detections that overlap or touch are merged (the higher score and its start, the later end).
    static std::vector<Detection> ctcWordSpotMultiple(Frames logProbs, const std::vector<int>& keywordTokens,
                                                      float minScore, bool mergeOverlap, int blankId);
};

} // namespace norvox
