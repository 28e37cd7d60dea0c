#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace norvox {

// Watches how the multilingual decoder's attention moves over the text while speech tokens are
// drawn, and edits each step's logits before sampling: the end of speech is forbidden until the
// attention nears the end of the text, and forced after a long tail, an attention that returns
// to earlier text after the end, or a token drawn twice in a row. One per request; a plain value
// for one thread.
class ChatterboxAlignmentAnalyzer {
public:
    // Text positions are the attention columns [textStart, textEnd).
    ChatterboxAlignmentAnalyzer(std::int64_t textStart, std::int64_t textEnd, std::int64_t eosIndex);

    // One decode step: `logits` is the guided row (changed in place), `alignRows` the attention
    // rows over the context, `nextToken` the newest token fed to the decoder. Returns false and
    // leaves everything untouched when the step cannot be read: no rows, a row shorter than
    // textStart, or eosIndex outside the logits.
    bool step(std::span<float> logits, const std::vector<std::vector<float>>& alignRows,
              std::optional<std::int64_t> nextToken);

    std::int64_t textPosition() const { return textPosition_; }
    bool complete() const { return complete_; }
    std::int64_t currFramePos() const { return currFramePos_; }

private:
    std::vector<float> cut(const std::vector<float>& row) const;
    bool longTail() const;
    bool alignmentRepetition() const;

    std::int64_t textStart_;
    std::int64_t textEnd_;
    std::int64_t eosIndex_;
    std::vector<std::vector<float>> alignment_;
    std::int64_t currFramePos_ = 0;
    std::int64_t textPosition_ = 0;
    bool complete_ = false;
    std::optional<std::size_t> completedAt_;
    std::vector<std::int64_t> generatedTokens_; // the last 8
};

} // namespace norvox
