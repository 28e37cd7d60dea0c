#pragma once

#include "Norvox/Diarization/DERResult.hpp"
#include "Norvox/Diarization/DERSpeakerSegment.hpp"

#include <vector>

namespace norvox {

// The diarization error rate: both segment lists on one frame grid, hypothesis speakers paired
// one-to-one with reference speakers to maximise their shared frames (HungarianAssignment), a
// collar around every reference boundary left unscored, and missed speech, false alarm and
// confusion over the reference speech. Pure functions.
struct DiarizationDER {
    // frameStep: the grid spacing (seconds, above 0); collar: the total unscored width around each
    // reference boundary, half on each side (seconds, 0 or more). Throws std::invalid_argument,
    // before allocating anything, for a step or collar out of range, a non-finite segment time,
    // or a grid too large to count in 64 bits.
    static DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                             double frameStep, double collar);
};

} // namespace norvox
