#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvox::PocketTtsSynthesizer {

// When the frame loop of one chunk stops: the frame budget (the room left in the 512-position
// cache after conditioning, or the text's estimate when that is smaller), the first step whose
// end-of-speech logit passes -4 and the tail of frames after it, and whether a chunk the cache
// limited ran out of room. A plain value for one chunk; not synchronised.
class ChunkStopRule {
public:
    // `conditioningEnd`: cache positions after voice and text; `normalizedText` gives the
    // estimate; `framesAfterEos` + 2 frames follow the end of speech.
    ChunkStopRule(std::int64_t conditioningEnd, std::string_view normalizedText, int framesAfterEos);

    // The most frames of the chunk; 0 once conditioning filled the cache.
    std::int64_t budget() const { return budget_; }

    // Records `step` as the end of speech when `eosLogit` is above -4 (NaN never is) and none
    // was recorded; true when this step is the one recorded.
    bool recordEos(std::int64_t step, float eosLogit);

    // Whether `step` lies past the tail, so that its output is not decoded.
    bool tailDone(std::int64_t step) const;

    // After the loop: throws PocketTTSError (processingFailed) when the cache, not the text
    // estimate, set the budget and the end of speech with its tail did not fit.
    void checkExhaustion() const;

private:
    std::int64_t conditioningEnd_;
    std::int64_t capacity_;
    std::int64_t budget_;
    std::int64_t tail_;
    std::optional<std::int64_t> eosStep_;
};

} // namespace norvox::PocketTtsSynthesizer
