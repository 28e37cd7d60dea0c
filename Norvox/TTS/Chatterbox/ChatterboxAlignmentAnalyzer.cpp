/*
 * Turns attention rows into decisions about the end of speech. Each accepted step stores its rows
 * cut to the text columns, follows the strongest column of the newest row, and notes when that
 * position comes near the end of the text. From then on the rows stored after that moment are
 * summed to detect a long tail or a return to earlier text. The logits are edited last, and the
 * step counter that limits the usable columns grows after that.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxAlignmentAnalyzer.hpp"

#include <algorithm>
#include <limits>

namespace norvox {
namespace {

constexpr float forbidden = -32768.0f;
constexpr float forced = 32768.0f;
constexpr std::size_t tokenHistory = 8;

} // namespace

ChatterboxAlignmentAnalyzer::ChatterboxAlignmentAnalyzer(std::int64_t textStart, std::int64_t textEnd,
                                                         std::int64_t eosIndex)
    : textStart_(textStart), textEnd_(std::max(textStart, textEnd)), eosIndex_(eosIndex) {}

// Needs a row of at least textStart_ values, which step() checks first. A row that ends before
// textEnd_ is padded with zeros: for columns 34 to 44 and a row of 40 values, 6 are copied and 4
// are zero.
std::vector<float> ChatterboxAlignmentAnalyzer::cut(const std::vector<float>& row) const {
    const auto length = textEnd_ - textStart_;
    const auto end = std::min(static_cast<std::int64_t>(row.size()), textEnd_);
    std::vector<float> values(row.begin() + textStart_, row.begin() + end);
    values.resize(static_cast<std::size_t>(length), 0.0f);
    // After k steps only text positions 0 ... k can carry attention.
    for (auto position = currFramePos_ + 1; position < length; ++position)
        values[static_cast<std::size_t>(position)] = 0.0f;
    return values;
}

// Sums the last three text columns separately over the rows since completion; one column reaching
// 5 is enough, such as ten rows of 0.5. completedAt_ must be set.
bool ChatterboxAlignmentAnalyzer::longTail() const {
    const auto length = static_cast<std::size_t>(textEnd_ - textStart_);
    const auto columns = std::min<std::size_t>(3, length);
    float sums[3] = {0, 0, 0};
    for (auto row = *completedAt_; row < alignment_.size(); ++row) {
        for (std::size_t k = 0; k < columns; ++k)
            sums[k] += alignment_[row][length - columns + k];
    }
    return std::max({sums[0], sums[1], sums[2]}) >= 5.0f;
}

bool ChatterboxAlignmentAnalyzer::alignmentRepetition() const {
    const auto length = static_cast<std::size_t>(textEnd_ - textStart_);
    if (length <= 5) return false;
    float total = 0;
    for (auto row = *completedAt_; row < alignment_.size(); ++row) {
        const auto& values = alignment_[row];
        total +=
            std::max(0.0f, *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(length - 5)));
    }
    return total > 5.0f;
}

bool ChatterboxAlignmentAnalyzer::step(std::span<float> logits, const std::vector<std::vector<float>>& alignRows,
                                       std::optional<std::int64_t> nextToken) {
    if (alignRows.empty() || eosIndex_ < 0 || eosIndex_ >= static_cast<std::int64_t>(logits.size())) return false;
    for (const auto& row : alignRows) {
        if (static_cast<std::int64_t>(row.size()) < textStart_) return false;
    }
    const auto length = textEnd_ - textStart_;
    for (const auto& row : alignRows)
        alignment_.push_back(cut(row));
    const auto rowCount = alignment_.size();

    const auto& last = alignment_.back();
    std::int64_t current = 0;
    float best = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < last.size(); ++i) {
        if (last[i] > best) {
            best = last[i];
            current = static_cast<std::int64_t>(i);
        }
    }
    // The position follows only plausible moves: from 10 it accepts 7 to 16, and a peak at 20
    // leaves it at 10.
    if (const auto jump = current - textPosition_; jump >= -3 && jump <= 6) textPosition_ = current;

    if (!complete_) {
        // Completion is never taken back. For 20 text columns it comes at position 17.
        // completedAt_ is the index of the next row to be stored, so both sums start empty.
        complete_ = textPosition_ >= length - 3;
        if (complete_ && !completedAt_) completedAt_ = rowCount;
    }
    const bool tail = complete_ && longTail();
    const bool repeated = complete_ && alignmentRepetition();

    if (nextToken) {
        generatedTokens_.push_back(*nextToken);
        if (generatedTokens_.size() > tokenHistory) generatedTokens_.erase(generatedTokens_.begin());
    }
    const auto tokens = generatedTokens_.size();
    // A pair counts only once three tokens are known, so two equal tokens at the very start do not
    // end the speech.
    const bool tokenRepetition = tokens >= 3 && generatedTokens_[tokens - 1] == generatedTokens_[tokens - 2];

    const auto eos = static_cast<std::size_t>(eosIndex_);
    // This tests the raw peak of the newest row, not the filtered textPosition_, so a peak back in
    // earlier text forbids the end even after completion.
    if (length > 5 && current < length - 3) logits[eos] = forbidden;
    // Forcing comes after the ban and overrides it, leaving the end token as the only choice.
    if (tail || repeated || tokenRepetition) {
        std::fill(logits.begin(), logits.end(), forbidden);
        logits[eos] = forced;
    }
    ++currFramePos_;
    return true;
}

} // namespace norvox
