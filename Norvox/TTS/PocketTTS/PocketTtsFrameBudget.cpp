/*
 * Works out how many frames a chunk may generate from the free key-value cache and the text's
 * estimate, then applies the end-of-speech stop rule to the step numbers its caller passes in.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsFrameBudget.hpp"

#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

#include <algorithm>
#include <string>

namespace norvox {

// Conditioning that ended at 200 of 512 leaves a capacity of 312; a position past the end gives 0,
// not a negative count.
PocketTtsFrameBudget::PocketTtsFrameBudget(std::int64_t conditionedPosition, std::string_view normalizedText,
                                           int framesAfterEos)
    : position_(conditionedPosition),
      capacity_(std::max<std::int64_t>(PocketTtsConstants::kvCacheMaxLen - conditionedPosition, 0)),
      budget_(std::min(capacity_, PocketTtsSynthesizer::estimateMaxFrames(normalizedText))),
      tail_(std::int64_t{framesAfterEos} + PocketTtsConstants::extraFramesAfterDetection) {}

bool PocketTtsFrameBudget::recordEos(std::int64_t step, float eosLogit) {
    // Written as a negated "greater than" so that NaN is refused too.
    if (eosStep_ || !(eosLogit > PocketTtsConstants::eosThreshold)) return false;
    eosStep_ = step;
    return true;
}

// With the end at step 40 and a tail of 5, step 44 still runs and 45 does not.
bool PocketTtsFrameBudget::tailDone(std::int64_t step) const { return eosStep_ && step >= *eosStep_ + tail_; }

void PocketTtsFrameBudget::checkCompleted() const {
    // A smaller budget means the text estimate was the limit, which is accepted even without an
    // end of speech.
    if (budget_ != capacity_) return;
    if (eosStep_ && capacity_ >= *eosStep_ + tail_) return;
    throw PocketTTSError::processingFailed(
        "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at position " +
        std::to_string(position_) + ", capacity " + std::to_string(PocketTtsConstants::kvCacheMaxLen));
}

} // namespace norvox
