#pragma once

#include "Norvox/Vocabulary/CtcLogProbs.hpp"
#include "Norvox/Vocabulary/CtcVocabulary.hpp"

#include <span>
#include <string>
#include <vector>

namespace platform::coreml {
class MLMultiArray;
}

// CTC output to text without a search: the best token of every frame, repeats collapsed and
// blanks dropped. Pure functions that never fail; safe from any thread.
namespace norvox {

// Frames of scores (logits or log-probabilities) by token id; an empty frame is skipped and
// leaves the previous token as it was; equal maxima pick the lower id.
std::string ctcGreedyDecode(const CtcLogProbs& logProbs, const CtcVocabulary& vocabulary, int blankId);
// The same over an array [batch, frames, vocabulary] of any element type and layout, batch 0
// read through its strides; an array of rank below 3 or without a batch gives the empty text.
std::string ctcGreedyDecode(const platform::coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                            int blankId);
// The pieces of the known ids joined, every U+2581 turned into a blank, and blanks and tabs
// (Unicode space separators, not line breaks) trimmed from both ends.
std::string decodeCtcTokenIds(std::span<const int> ids, const CtcVocabulary& vocabulary);

} // namespace norvox
