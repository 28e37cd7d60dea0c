/*
 * Decides when the frame loop of one chunk ends, from the cache room left, the text's estimate and
 * the end-of-speech logit.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsChunkStopRule.hpp"

#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

#include <algorithm>
#include <string>

namespace norvox::PocketTtsSynthesizer {

// `capacity_` is declared before `budget_`, which reads it. Conditioning that ends at 180 leaves
// 332 of 512 positions, so an estimate of 400 gives a budget of 332.
ChunkStopRule::ChunkStopRule(std::int64_t conditioningEnd, std::string_view normalizedText, int framesAfterEos)
    : conditioningEnd_(conditioningEnd),
      capacity_(std::max<std::int64_t>(PocketTtsConstants::kvCacheMaxLen - conditioningEnd, 0)),
      budget_(std::min(capacity_, estimateMaxFrames(normalizedText))),
      tail_(std::int64_t{framesAfterEos} + PocketTtsConstants::extraFramesAfterDetection) {}

bool ChunkStopRule::recordEos(std::int64_t step, float eosLogit) {
    if (eosStep_ || !(eosLogit > PocketTtsConstants::eosThreshold)) return false;
    eosStep_ = step;
    return true;
}

// With the end at step 40 and a tail of 3, steps 40 to 42 are kept and 43 is done.
bool ChunkStopRule::tailDone(std::int64_t step) const { return eosStep_ && step >= *eosStep_ + tail_; }

void ChunkStopRule::checkExhaustion() const {
    // An estimate equal to the capacity counts as cache-limited too. At capacity 332, an end at
    // step 330 with a tail of 3 needs 333 and throws.
    const bool cacheLimited = budget_ == capacity_;
    if (cacheLimited && (!eosStep_ || capacity_ < *eosStep_ + tail_)) {
        throw PocketTTSError::processingFailed(
            "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at position " +
            std::to_string(conditioningEnd_) + ", capacity " + std::to_string(PocketTtsConstants::kvCacheMaxLen));
    }
}

} // namespace norvox::PocketTtsSynthesizer
