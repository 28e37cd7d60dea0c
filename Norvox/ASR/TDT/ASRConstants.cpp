/*
 * Supplies the recognizer's punctuation sets and sample-count conversions, and derives
 * sentence-final token ids from a vocabulary. The fixed sets are built on first use and shared by
 * reference afterwards.
 */
#include "Norvox/ASR/TDT/ASRConstants.hpp"

#include <cmath>

namespace norvox {

const std::set<std::string>& ASRConstants::sentenceFinalPunctuation() {
    static const std::set<std::string> marks{".", "?", "!", "\u3002", "\uFF1F", "\uFF01"};
    return marks;
}

const TokenIdSet& ASRConstants::defaultPunctuationTokenIds() {
    static const TokenIdSet ids(punctuationTokens.begin(), punctuationTokens.end());
    return ids;
}

std::int64_t ASRConstants::calculateEncoderFrames(std::int64_t samples) {
    // Dividing as double lets a partial frame round up: 1280 samples give 1 frame, 1281 give 2.
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(samples) / samplesPerEncoderFrame));
}

std::int64_t ASRConstants::minimumRequiredSamples(std::int64_t sampleRate) {
    return static_cast<std::int64_t>(static_cast<double>(sampleRate) * minimumAudioDurationSeconds);
}

TokenIdSet ASRConstants::punctuationTokenIds(const TokenVocabulary& vocabulary) {
    TokenIdSet ids;
    const auto& marks = sentenceFinalPunctuation();
    for (const auto& [id, piece] : vocabulary) {
        std::string_view rest = piece;
        if (rest.starts_with(sentencePieceWordBoundary)) {
            rest.remove_prefix(sentencePieceWordBoundary.size());
        } else if (rest.starts_with(' ')) {
            rest.remove_prefix(1);
        }
        // The whole remainder must be one mark, so a piece such as "?!" is left out.
        if (marks.contains(std::string(rest))) ids.insert(id);
    }
    return ids;
}

} // namespace norvox
