/*
 * Reports prediction arrays that do not divide into whole rows, with a message such as "The number
 * of tentative predictions (10) isn't a multiple of the speaker count (4).".
 */
#include "Norvox/Diarization/DiarizerTimelineError.hpp"

#include <string>

namespace norvox {
namespace {

std::string misalignmentText(DiarizerTimelineError::Case errorCase, std::int64_t count, std::int64_t speakerCount) {
    const char* which =
        errorCase == DiarizerTimelineError::Case::misalignedFinalizedPredictions ? "finalized" : "tentative";
    return std::string("The number of ") + which + " predictions (" + std::to_string(count) +
           ") isn't a multiple of the speaker count (" + std::to_string(speakerCount) + ").";
}

} // namespace

// The message is built from the arguments because the base class is initialised before the
// members.
DiarizerTimelineError::DiarizerTimelineError(Case errorCase, std::int64_t count, std::int64_t speakerCount)
    : LocalizedError(misalignmentText(errorCase, count, speakerCount)), case_(errorCase), count_(count),
      speakerCount_(speakerCount) {}

} // namespace norvox
