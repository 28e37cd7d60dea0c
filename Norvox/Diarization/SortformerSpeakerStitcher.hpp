#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace norvox {

// Relabels the speaker slots of one window of a Sortformer model, which numbers its speakers
// afresh in every window, so they agree with the predictions accumulated so far: of all
// permutations, the one whose slots' activities overlap most on the shared frames.
// Thread safety: stateless; call from any thread.
class SortformerSpeakerStitcher {
public:
    SortformerSpeakerStitcher() = delete;

    // For each window slot w, the global slot it becomes. `global` and `window` are frame-major
    // probabilities (speaker s of frame f at f × numSpeakers + s) whose first `frames` frames
    // are the shared ones. The identity when there is nothing to compare (no frames, no
    // speakers, an array shorter than frames × numSpeakers) and when every score is not a number;
    // a tie goes to the permutation met first in the enumeration order (012, 021, 102, 120,
    // 210, 201 for three slots), so the identity wins every tie it is part of. numSpeakers must
    // not be negative; the search is exhaustive (numSpeakers! permutations).
    static std::vector<std::int64_t> alignment(std::span<const float> global, std::span<const float> window,
                                               std::int64_t frames, std::int64_t numSpeakers);
};

} // namespace norvox
