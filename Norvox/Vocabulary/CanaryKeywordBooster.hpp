#pragma once

#include "Norvox/Vocabulary/CtcKeywordSpotter.hpp"
#include "Norvox/Vocabulary/CtcModelsOptions.hpp"
#include "Norvox/Vocabulary/CtcTokenizer.hpp"
#include "Norvox/Vocabulary/CustomVocabularyContext.hpp"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// What a boost gives: the edited transcript, the terms spotted at or above the minimum score
// (one per term, in ascending string order) and the terms that changed the text, in order.
struct CanaryKeywordBoosterResult {
    std::string text;
    std::vector<std::string> detected;
    std::vector<std::string> applied;
};

// A word-level booster for finished transcripts: spots the vocabulary in the audio with the CTC
// keyword spotter, then writes each spotted term that the text lacks over the most similar run
// of words, or, when nothing is similar enough and insertion is on, inserts it at the word
// position that matches the time it was heard. An immutable value; safe from any thread.
class CanaryKeywordBooster {
public:
    using Result = CanaryKeywordBoosterResult;

    CanaryKeywordBooster(CtcKeywordSpotter spotter, std::shared_ptr<const CtcTokenizer> tokenizer, float minScore,
                         float minSimilarity, float maxSimilarity, bool insertOnMiss, float insertScoreFloor);

    // The 110M pair from its default folder (downloaded when missing), the default tokenizer,
    // blank id 1024 and a maximum similarity of 0.97. Failures of the models or the tokenizer
    // are thrown.
    static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor,
                                     const CtcModelsOptions& options = {});

    // Errors of the spotter are thrown. Without a counted detection the transcript comes back
    // byte for byte; otherwise the text is rebuilt from its blank-separated words.
    Result boost(const std::string& transcript, std::span<const float> audioSamples,
                 const CustomVocabularyContext& vocabulary) const;

private:
    // The vocabulary with CTC ids for every term.
    CustomVocabularyContext tokenized(const CustomVocabularyContext& vocabulary) const;

    CtcKeywordSpotter spotter_;
    std::shared_ptr<const CtcTokenizer> tokenizer_;
    float minScore_;
    float minSimilarity_;
    float maxSimilarity_;
    bool insertOnMiss_;
    float insertScoreFloor_;
};

} // namespace norvox
