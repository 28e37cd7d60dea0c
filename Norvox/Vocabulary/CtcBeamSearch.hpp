#pragma once

#include "Norvox/Vocabulary/ARPALanguageModel.hpp"
#include "Norvox/Vocabulary/CtcLogProbs.hpp"
#include "Norvox/Vocabulary/CtcVocabulary.hpp"

#include <optional>
#include <string>

namespace platform::coreml {
class MLMultiArray;
}

namespace norvox {

// log(exp(a) + exp(b)) in single precision; −infinity stands for probability zero.
float logAddExp(float a, float b);

// The options of a CTC prefix beam search; no field has a meaningful default, so callers set all.
struct CtcBeamSearchOptions {
    int beamWidth = 0;       // hypotheses kept after each frame (a negative width counts as 0)
    float lmWeight = 0;      // weight of each completed word's language-model score
    float wordBonus = 0;     // added for each completed word (with a model only)
    int blankId = 0;         // the CTC blank's id; outside the frame: probability zero
    int tokenCandidates = 0; // non-blank tokens tried per frame (a negative count counts as 0)
};

// Decodes frames of CTC natural-log probabilities with a prefix beam search, optionally fused
// with a word-level ARPA model (each completed word adds wordBonus + lmWeight × its score), and
// renders the best prefix with decodeCtcTokenIds. Never fails: a frame shorter than the first
// counts its missing entries (and a NaN) as −infinity; no frames, an empty first frame or a
// zero beam give the empty text. Pure; safe from any thread. Prefixes live in a trie, so a
// hypothesis costs the same however long its prefix; equal totals keep the older prefix first.
std::string ctcBeamSearch(const CtcLogProbs& logProbs, const CtcVocabulary& vocabulary,
                          const std::optional<ARPALanguageModel>& lm, const CtcBeamSearchOptions& options);
// The same over an array [1, T, V] of any element type and layout, read through its strides
// (batch 0); an array of rank below 3 gives the empty text.
std::string ctcBeamSearch(const platform::coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const std::optional<ARPALanguageModel>& lm, const CtcBeamSearchOptions& options);

} // namespace norvox
