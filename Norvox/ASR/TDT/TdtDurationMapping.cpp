/*
 * Looks up a duration-bin index in the given table and throws when it lies outside; with bins {0,
 * 1, 2, 4}, index 3 gives 4.
 */
#include "Norvox/ASR/TDT/TdtDurationMapping.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"

#include <string>

namespace norvox {

int TdtDurationMapping::mapDurationBin(int index, const std::vector<int>& durationBins) {
    if (index < 0 || static_cast<std::size_t>(index) >= durationBins.size()) {
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
    }
    return durationBins[static_cast<std::size_t>(index)];
}

} // namespace norvox
