/*
 * Builds the settings from a Parameters bundle and turns them back into one, so a changed copy is
 * made by editing the bundle and constructing again. The worker count and the seam gap are
 * corrected on the way in, and parameters() returns the corrected values.
 */
#include "Norvox/ASR/TDT/ASRConfig.hpp"

#include <algorithm>
#include <cmath>

namespace norvox {
namespace {

constexpr double minimumSeamGapSeconds = 0.5;

double normalisedMinGap(double seconds) {
    // With NaN as its first argument std::max would return the NaN, hence the separate test.
    return std::isnan(seconds) ? minimumSeamGapSeconds : std::max(seconds, minimumSeamGapSeconds);
}

} // namespace

ASRConfig::ASRConfig(const Parameters& parameters)
    : sampleRate_(parameters.sampleRate), tdtConfig_(parameters.tdtConfig),
      encoderHiddenSize_(parameters.encoderHiddenSize),
      parallelChunkConcurrency_(std::max(parameters.parallelChunkConcurrency, 1)),
      streamingEnabled_(parameters.streamingEnabled), streamingThreshold_(parameters.streamingThreshold),
      melChunkContextOverride_(parameters.melChunkContext), dualDecodeArbitration_(parameters.dualDecodeArbitration),
      seamGapRepair_(parameters.seamGapRepair),
      seamGapRepairMinGapSeconds_(normalisedMinGap(parameters.seamGapRepairMinGapSeconds)) {}

const ASRConfig& ASRConfig::defaultValue() {
    static const ASRConfig value;
    return value;
}

ASRConfig::Parameters ASRConfig::parameters() const {
    // The values are matched by position, so their order must follow the fields of Parameters.
    return Parameters{sampleRate_,
                      tdtConfig_,
                      encoderHiddenSize_,
                      parallelChunkConcurrency_,
                      streamingEnabled_,
                      streamingThreshold_,
                      melChunkContextOverride_,
                      dualDecodeArbitration_,
                      seamGapRepair_,
                      seamGapRepairMinGapSeconds_};
}

} // namespace norvox
