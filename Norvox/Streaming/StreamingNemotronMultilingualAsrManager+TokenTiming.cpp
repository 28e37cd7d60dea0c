/*
 * Turns each emitted token into a timing entry on the stream's 80 ms frame grid, reporting it to
 * the vocabulary bias on the way, and renders single ids as display text.
 */
#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"

namespace norvox {

void StreamingNemotronMultilingualAsrManager::appendTokenTiming(std::int64_t tokenId, std::int64_t frameInChunk) {
    const std::lock_guard lock(mutex_);
    appendTokenTimingLocked(tokenId, frameInChunk);
}

void StreamingNemotronMultilingualAsrManager::appendTokenTimingLocked(std::int64_t tokenId, std::int64_t frameInChunk) {
    // Comes before the tag check, so the bias sees language tags as well although they get no
    // timing.
    if (vocabularyBias_) vocabularyBias_->observe(tokenId);
    if (config_->langTagTokenIds.contains(tokenId)) return;
    // With a base of 100 and frame 3, the token starts at 103 × 0.08 = 8.24 s and ends at 8.32 s.
    const auto start = static_cast<double>(output_.absoluteFrameBase + frameInChunk) * frameSeconds;
    TokenTiming timing;
    timing.token = tokenizer_ ? tokenizer_->rawToken(tokenId).value_or("") : "";
    timing.tokenId = static_cast<int>(tokenId);
    timing.startTime = start;
    timing.endTime = start + frameSeconds;
    timing.confidence = 1.0f;
    output_.accumulatedTokenTimings.push_back(std::move(timing));
}

std::optional<std::string>
StreamingNemotronMultilingualAsrManager::tokenizerPiece(std::int64_t tokenId,
                                                        const NemotronMultilingualTokenizer& tokenizer) {
    const std::int64_t ids[] = {tokenId};
    auto decoded = tokenizer.decode(ids);
    // The language is tested first, so a tag is shown in its bracketed form whatever text came
    // with it.
    if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
    if (!decoded.text.empty()) return std::move(decoded.text);
    return std::nullopt;
}

} // namespace norvox
