#pragma once

#include <cstddef>
#include <vector>

namespace platform::ctranslate2 {

// How BeamSearch chooses the tokens of a hypothesis, in token ids. Steps count from 0, the
// step whose input is the start token; the target prefix fills the first steps.
struct SearchOptions {
    std::size_t beamSize = 2;          // hypotheses kept alive per source; 1 is greedy decoding
    float patience = 1;                // finished hypotheses wanted: round(beamSize * patience), at least 1
    float lengthPenalty = 1;           // final score = log-probability sum / length^lengthPenalty
    float repetitionPenalty = 1;       // logits of tokens already chosen: x * p below 0, x / p above
    std::size_t noRepeatNgramSize = 0; // n-grams of this size never repeat; 0 allows all
    std::vector<std::vector<std::size_t>> suppressedSequences; // a single token is never chosen; a longer
                                                               // sequence's last token never completes it
    std::size_t endId = 0;                                     // the token that ends a hypothesis
    std::size_t minLength = 0;                                 // steps before the end token may be chosen
    std::size_t maxLength = 256; // steps at most; a hypothesis still alive at the last one ends there
    std::size_t hypotheses = 1;  // hypotheses returned per source, best first (at most beamSize)
};

// One finished hypothesis: the chosen ids (the prefix first, the end token last when it was
// chosen) and its score, the log-probability sum divided by the length penalty.
struct SearchHypothesis {
    std::vector<std::size_t> ids;
    float score = 0;
};

} // namespace platform::ctranslate2
