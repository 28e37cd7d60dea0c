#pragma once

#include "Norvox/Vocabulary/ConstrainedKeywordScore.hpp"
#include "Norvox/Vocabulary/CtcLogProbResult.hpp"
#include "Norvox/Vocabulary/CtcModels.hpp"
#include "Norvox/Vocabulary/CustomVocabularyContext.hpp"
#include "Norvox/Vocabulary/KeywordDetection.hpp"
#include "Norvox/Vocabulary/SpotKeywordsResult.hpp"
#include "platform/core/CancellationToken.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::coreml {
class MLMultiArray;
}

namespace norvox {

// Turns 16 kHz audio into per-frame CTC log-probabilities with the CTC model pair (mel front
// end, then the encoder with its CTC head) and finds the vocabulary's terms in them. Every
// model call sees one full 15 s window, zero-padded, and the frames of the padding are trimmed
// afterwards; longer audio runs as windows 2 s apart in overlap whose frames are stitched.
// An immutable value: copies share the two models, and any number of threads may spot at once.
class CtcKeywordSpotter {
public:
    using KeywordDetection = norvox::KeywordDetection;
    using SpotKeywordsResult = norvox::SpotKeywordsResult;

    static constexpr int sampleRate = 16000;          // Hz
    static constexpr int maxModelSamples = 240000;    // one model window (15 s)
    static constexpr int chunkOverlapSamples = 32000; // overlap of consecutive windows (2 s)
    static constexpr float temperature = 1.0f;        // softmax temperature
    static constexpr float blankBias = 0.0f;          // subtracted from the blank after the softmax

    // `blankId`: the blank's index in every frame (the session passes the vocabulary's size).
    CtcKeywordSpotter(CtcModels models, int blankId) : models_(std::move(models)), blankId_(blankId) {}

    int blankId() const { return blankId_; }
    const CtcModels& models() const { return models_; }

    // Runs the models over the audio (none for no samples) and spots every term. Model errors
    // and ASRError::processingFailed for malformed model outputs are thrown; cancellation
    // throws platform::CancellationError between model calls.
    SpotKeywordsResult
    spotKeywordsWithLogProbs(std::span<const float> audioSamples, const CustomVocabularyContext& vocabulary,
                             std::optional<float> minScore,
                             const platform::CancellationToken& token = platform::CancellationToken::none()) const;
    // Spots every term in given log-probabilities (no model run).
    SpotKeywordsResult spotKeywordsFromLogProbs(CtcLogProbs logProbs, double frameDuration,
                                                const CustomVocabularyContext& vocabulary,
                                                std::optional<float> minScore) const;
    // The detections of spotKeywordsFromLogProbs, without a copy of the frames. Terms shorter
    // than the vocabulary's minTermLength or without tokens are skipped; with no threshold each
    // term is searched at −15, else at the threshold lowered by 1 per token beyond 3.
    std::vector<KeywordDetection> detectKeywords(const CtcLogProbs& logProbs, double frameDuration,
                                                 const CustomVocabularyContext& vocabulary,
                                                 std::optional<float> minScore) const;
    // The best alignment of `keywordTokens` inside frames [searchStartFrame, searchEndFrame),
    // both clamped to the frames; (−infinity, start, start) for no tokens, an empty window or
    // one shorter than the tokens.
    ConstrainedKeywordScore ctcWordSpotConstrained(const CtcLogProbs& logProbs, const std::vector<int>& keywordTokens,
                                                   std::int64_t searchStartFrame, std::int64_t searchEndFrame) const;

    // A log-softmax of every frame after dividing by the temperature, then the blank bias
    // subtracted from the blank's entry when it is not 0 and the blank lies inside the frame.
    static CtcLogProbs applyLogSoftmax(const CtcLogProbs& rawLogits, int blankId, float temperature, float blankBias);

private:
    CtcLogProbResult computeLogProbsChunked(std::span<const float> audioSamples,
                                            const platform::CancellationToken& token) const;
    CtcLogProbResult computeWithStagedModels(std::span<const float> audioSamples,
                                             const platform::CancellationToken& token) const;
    // Appends a window's frames, averaging (in probability) the first ones with the frames they overlap.
    static void stitchWindow(CtcLogProbs& stitched, CtcLogProbs frames, double frameDuration);
    std::shared_ptr<platform::coreml::MLMultiArray> prepareAudioArray(std::span<const float> audioSamples) const;
    CtcLogProbs makeLogProbs(const platform::coreml::MLMultiArray& logits) const;

    CtcModels models_;
    int blankId_;
};

} // namespace norvox
