#pragma once

#include <vector>

namespace norvox {

// Maps the joint network's duration-bin index to a frame advance. Stateless.
struct TdtDurationMapping {
    // durationBins[index]; throws ASRError::processingFailed "Duration bin index out of range: <index>".
    static int mapDurationBin(int index, const std::vector<int>& durationBins);
};

} // namespace norvox
