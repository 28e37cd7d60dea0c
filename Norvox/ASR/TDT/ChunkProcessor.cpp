#include "Norvox/ASR/TDT/ChunkProcessor.hpp"

#include <cmath>
#include <stdexcept>

namespace norvox {

ChunkProcessor::ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, std::int64_t totalSamples,
                               AppLogger logger, double overlapSeconds, std::int64_t melContextSamples,
                               std::int64_t noMelWarmupPrefixFrames)
    : sampleSource_(std::move(sampleSource)), totalSamples_(totalSamples), logger_(std::move(logger)),
      overlapSeconds_(overlapSeconds), melContextSamples_(melContextSamples),
      noMelWarmupPrefixFrames_(noMelWarmupPrefixFrames) {
    // The overlap becomes a sample count by truncation; outside the 64-bit range that would be
    // undefined, so such a value is refused here.
    const double overlapSamples = overlapSeconds * 16000.0;
    if (!std::isfinite(overlapSamples) || overlapSamples >= 9.2e18 || overlapSamples <= -9.2e18)
        throw std::invalid_argument("ChunkProcessor overlap must be finite and fit a 64-bit sample count");
    if (!sampleSource_) throw std::invalid_argument("ChunkProcessor needs a sample source");
    if (totalSamples_ < 0) throw std::invalid_argument("ChunkProcessor total sample count must not be negative");
}

} // namespace norvox
