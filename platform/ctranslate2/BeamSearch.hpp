#pragma once

#include "platform/ctranslate2/SearchOptions.hpp"
#include "platform/ctranslate2/TransformerDecoder.hpp"
#include "platform/ctranslate2/TransformerMath.hpp"

#include <cstddef>
#include <vector>

namespace platform::ctranslate2 {

// Beam search over a decoder for a batch of sources, all stepped together (greedy decoding
// is the beam of one). Each step takes the 2 * beamSize best continuations of a source's beams;
// the first beamSize of them either end (the end token, or the last step) or stay alive, an
// ended one's place going to the next continuation that does not end. While the target prefix
// lasts its token is forced, the first continuation with score 0 and the others with -1e10, so
// the prefix adds nothing to the score and one beam survives; at the step after the prefix the
// end token is taken from every continuation but the first. A source is done once it has
// round(beamSize * patience) finished hypotheses or at the last step. On equal scores the
// lower beam, then the lower token id, goes first. Per-call state only: run() may be called
// concurrently on one object.
class BeamSearch {
public:
    // The passes over each step's logits take `logitForm`; every form finds the same hypotheses
    // with the same scores, to the bit. std::invalid_argument for options out of range or a form
    // this process does not run.
    BeamSearch(const TransformerDecoder& decoder, SearchOptions options, LogitForm logitForm = bestLogitForm());

    // For each source: the hypotheses, best first. starts[s] is the token fed at step 0 and
    // prefixes[s] the forced tokens after it. Adds its parts' times to `profile` when given.
    std::vector<std::vector<SearchHypothesis>> run(const std::vector<CrossAttentionMemory>& memories,
                                                   const std::vector<std::size_t>& starts,
                                                   const std::vector<std::vector<std::size_t>>& prefixes,
                                                   DecodingProfile* profile = nullptr) const;

private:
    const TransformerDecoder& decoder_;
    SearchOptions options_;
    LogitForm logitForm_;
};

} // namespace platform::ctranslate2
