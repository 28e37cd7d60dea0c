#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvox {

// The frame budget and stop rule of one chunk: at most min(512 − P, the text's frame estimate)
// frames after conditioning ended at position P; the first step whose end-of-speech logit is
// strictly above −4 (NaN never) starts a tail of framesAfterEos + 2 frames. A plain value; not
// synchronised.
class PocketTtsFrameBudget {
public:
    PocketTtsFrameBudget(std::int64_t conditionedPosition, std::string_view normalizedText, int framesAfterEos);

    // Frames the chunk may generate.
    std::int64_t frames() const { return budget_; }
    // Records `step` as the end of speech when it is the first whose logit passes; true then.
    bool recordEos(std::int64_t step, float eosLogit);
    // Whether `step` lies past the tail of a recorded end of speech: the loop ends before it.
    bool tailDone(std::int64_t step) const;
    // After the loop: PocketTTSError (processingFailed) when the cache, not the estimate, limited
    // the chunk and the end of speech or its tail did not fit.
    void checkCompleted() const;

private:
    std::int64_t position_;
    std::int64_t capacity_;
    std::int64_t budget_;
    std::int64_t tail_;
    std::optional<std::int64_t> eosStep_;
};

} // namespace norvox
