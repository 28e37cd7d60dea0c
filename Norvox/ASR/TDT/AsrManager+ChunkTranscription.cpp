/*
 * Decodes one window of long audio and removes tokens that repeat the end of the earlier text.
 * With timed earlier text the last word is decoded again from a fresh decoder state, and seam
 * reconciliation decides how much of each copy to drop; a general duplicate search then runs on
 * what is left. Tokens, timestamps and confidences are parallel arrays and have to be cut by the
 * same count.
 */
#include "Norvox/ASR/TDT/ASRConstants.hpp"
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/ASR/TDT/VocabularyPieces.hpp"

#include <algorithm>

namespace norvox {
namespace {

constexpr std::int64_t anchorMarginFrames = 5;
constexpr std::int64_t dedupMaxOverlap = 12;
constexpr std::int64_t anchoredFrameTolerance = 10;
constexpr std::int64_t unanchoredFrameTolerance = 25;
constexpr std::int64_t seamJitterFrames = 5;
constexpr std::int64_t seamFrameTolerance = 10;

std::vector<std::string> piecesOf(const TokenVocabulary& vocabulary, const std::vector<int>& ids) {
    std::vector<std::string> result;
    result.reserve(ids.size());
    for (const int id : ids)
        result.emplace_back(pieces::pieceOf(vocabulary, id));
    return result;
}

// Brings window-relative frames onto the global scale of the earlier text's timestamps, on a copy,
// so the result itself keeps window-relative frames.
std::vector<std::int64_t> shifted(const std::vector<std::int64_t>& frames, std::int64_t offset) {
    std::vector<std::int64_t> result(frames);
    for (auto& frame : result)
        frame += offset;
    return result;
}

template <class T> void dropFront(std::vector<T>& values, std::int64_t count) {
    // A count above the size empties the vector instead of running past its end. The count must
    // not be negative.
    values.erase(values.begin(), values.begin() + std::min<std::ptrdiff_t>(count, std::ssize(values)));
}

template <class T> std::vector<T> prefix(const std::vector<T>& values, std::size_t count) {
    return {values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(count, values.size()))};
}

} // namespace

AsrManager::ChunkTranscription AsrManager::transcribeChunk(
    std::span<const float> samples, TdtDecoderState& decoderState, const std::vector<int>& previousTokens,
    const std::optional<std::vector<std::int64_t>>& previousTokenTimestamps, std::int64_t globalFrameOffset,
    bool isLastChunk, std::optional<Language> language, const platform::CancellationToken& cancellation) {
    // Rounding up to a whole encoder frame is allowed only when there is no earlier text.
    auto [window, alignedLength] =
        frameAlignedAudio(std::vector<float>(samples.begin(), samples.end()), previousTokens.empty());
    // These zeros are not part of alignedLength, so the decode is still told where the audio ends.
    if (std::ssize(window) < ASRConstants::maxModelSamples)
        window.resize(static_cast<std::size_t>(ASRConstants::maxModelSamples), 0.0f);
    const auto vocabulary = this->vocabulary();

    // With earlier text, the decoder starts afresh and decodes that text's last word again.
    const bool anchored = !previousTokens.empty() && previousTokenTimestamps.has_value();
    // Stays empty unless tokens and timestamps pair up one to one and a trailing word is found;
    // the seam step below runs only when it is set.
    std::optional<std::size_t> trailingWordStart;
    std::vector<std::string> previousPieces;
    InferenceArguments arguments;
    arguments.originalLength = alignedLength;
    arguments.isLastChunk = isLastChunk;
    arguments.language = language;
    arguments.cancellation = cancellation;
    // An anchored decode starts from a fresh state, which replaces the caller's only once the
    // decode went well (the decoder itself changes a state only at the end of a good run).
    std::optional<TdtDecoderState> freshState;
    if (anchored) {
        const auto& frames = *previousTokenTimestamps;
        const std::int64_t largest = frames.empty() ? 0 : *std::max_element(frames.begin(), frames.end());
        // The latest earlier frame is the fallback anchor when no trailing word can be located.
        std::int64_t anchorFrame = largest;
        if (frames.size() == previousTokens.size()) {
            previousPieces = piecesOf(vocabulary, previousTokens);
            trailingWordStart = trailingWordStartIndex(previousPieces);
            if (trailingWordStart) anchorFrame = frames[*trailingWordStart];
        }
        // Converts the global anchor to a frame of this window, less the margin. With offset 200,
        // an anchor at 210 gives 5, and one at 203 would give -2 and becomes 0.
        arguments.emitTokensAfterGlobalFrame =
            std::max<std::int64_t>(0, anchorFrame - globalFrameOffset - anchorMarginFrames);
        arguments.initialTimeIndexOverride = 0;
        freshState = TdtDecoderState::make(decoderLayerCount());
    }

    // If this throws during an anchored decode, the caller's state is untouched, because only
    // freshState was handed over.
    auto decoded = decodeWithRecovery(window, alignedLength, arguments, freshState ? *freshState : decoderState);
    auto& hypothesis = decoded.hypothesis;
    ChunkTranscription result;
    result.tokens = std::move(hypothesis.ySequence);
    result.timestamps = std::move(hypothesis.timestamps);
    result.confidences = std::move(hypothesis.tokenConfidences);
    result.encoderSequenceLength = decoded.encoderSequenceLength;

    std::vector<int> earlierTokens = previousTokens;
    std::optional<std::vector<std::int64_t>> earlierTimestamps = previousTokenTimestamps;
    if (trailingWordStart) {
        WindowSeam seam;
        seam.previousTokens = previousTokens;
        seam.previousTimestamps = *previousTokenTimestamps;
        seam.trailingWordStart = *trailingWordStart;
        seam.currentTokens = result.tokens;
        // Both sides of the seam must be in global frames to be compared.
        seam.currentTimestamps = shifted(result.timestamps, globalFrameOffset);
        seam.currentPieces = piecesOf(vocabulary, result.tokens);
        seam.previousPieces = std::move(previousPieces);
        seam.suppressedPieces = piecesOf(vocabulary, hypothesis.suppressedTokens);
        seam.suppressedTimestamps = shifted(hypothesis.suppressedTimestamps, globalFrameOffset);
        seam.jitterFrames = seamJitterFrames;
        seam.frameTolerance = seamFrameTolerance;
        const auto [droppedPrevious, droppedCurrent] = reconcileFinalWindowSeam(seam);
        dropFront(result.tokens, droppedCurrent);
        dropFront(result.timestamps, droppedCurrent);
        dropFront(result.confidences, droppedCurrent);
        // The seam has already settled the trailing word, so the duplicate search sees only the
        // tokens before it. With ten earlier tokens and a word starting at index 8, the first
        // eight remain.
        earlierTokens = prefix(previousTokens, *trailingWordStart);
        earlierTimestamps = prefix(*previousTokenTimestamps, *trailingWordStart);
        if (droppedPrevious > 0 || droppedCurrent > 0) {
            logger_.debug("Window seam: dropped " + std::to_string(droppedPrevious) + " trailing previous token(s), " +
                          std::to_string(droppedCurrent) + " leading current token(s)");
        }
        // The earlier text belongs to the caller and is not changed here; this count tells it how
        // many tokens to take off its end.
        result.droppedPreviousTokens = droppedPrevious;
    }

    if (!earlierTokens.empty() && !result.tokens.empty()) {
        const auto currentTimestamps = shifted(result.timestamps, globalFrameOffset);
        const auto punctuation = punctuationTokenIds();
        const auto deduplicated = removeDuplicateTokenSequence(
            earlierTokens, result.tokens, dedupMaxOverlap, earlierTimestamps ? &*earlierTimestamps : nullptr,
            earlierTimestamps ? &currentTimestamps : nullptr,
            anchored ? anchoredFrameTolerance : unanchoredFrameTolerance, &punctuation);
        if (deduplicated.removedCount >= 1) {
            result.tokens = deduplicated.deduped;
            dropFront(result.timestamps, deduplicated.removedCount);
            dropFront(result.confidences, deduplicated.removedCount);
        }
    }
    // Comes after every step that works on the result, so an exception in any of them leaves the
    // caller with its old state.
    if (freshState) decoderState = std::move(*freshState);
    return result;
}

} // namespace norvox
