#pragma once

#include "Norvox/ASR/Common/TokenTiming.hpp"
#include "Norvox/Vocabulary/RescoreOutput.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// What a streaming engine asks of vocabulary boosting once per finished segment: the segment's
// text rescored against its own audio. VocabularyBoostingSession is the real one; engines hold
// it through this interface so that their segmenting can be run with scripted rescorers.
// Implementations are immutable and may be asked from any thread.
class SegmentRescorer {
public:
    virtual ~SegmentRescorer() = default;
    // The rewritten text, or none when nothing was found; `tokenTimings` are in seconds from
    // the first of the 16 kHz `audioSamples`. Never throws.
    virtual std::optional<RescoreOutput> rescore(const std::string& text, const std::vector<TokenTiming>& tokenTimings,
                                                 std::span<const float> audioSamples) const = 0;
};

} // namespace norvox
