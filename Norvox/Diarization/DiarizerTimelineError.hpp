#pragma once

#include "platform/core/LocalizedError.hpp"

#include <cstdint>

namespace norvox {

// Predictions handed to a diarizer timeline whose value count is not a whole number of rows.
class DiarizerTimelineError : public platform::LocalizedError {
public:
    enum class Case { misalignedFinalizedPredictions, misalignedTentativePredictions };

    DiarizerTimelineError(Case errorCase, std::int64_t count, std::int64_t speakerCount);

    Case errorCase() const { return case_; }
    std::int64_t count() const { return count_; }
    std::int64_t speakerCount() const { return speakerCount_; }

private:
    Case case_;
    std::int64_t count_;
    std::int64_t speakerCount_;
};

} // namespace norvox
