/*
 * Builds, adapts and checks the pipeline settings. flat() spreads a single list of options over
 * the nested records, and the withSpeakers overloads return changed copies. The window arithmetic
 * goes through one checked conversion, and validate() uses that same arithmetic after its range
 * rules, so a configuration that passes also yields usable window and step sizes.
 */
#include "Norvox/Diarization/Offline/OfflineDiarizerConfig.hpp"

#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Norvox/Foundation/Logging/NumberText.hpp"

#include <cmath>

namespace norvox {
namespace {

// The largest double below 2^63, so every value under it converts to an int64.
constexpr double int64Limit = 9223372036854775808.0;

std::int64_t truncatedSamples(double product, const std::string& what) {
    // Converting a double outside the int64 range is undefined behaviour, so the check comes
    // before the cast. The limit 2^63 is itself refused because the largest int64 is one less,
    // while -2^63 is representable and passes.
    if (!std::isfinite(product) || product >= int64Limit || product < -int64Limit) {
        throw OfflineDiarizationError::invalidConfiguration(what + " of " + describeDouble(product) +
                                                            " samples does not fit a 64-bit sample count");
    }
    return static_cast<std::int64_t>(product);
}

} // namespace

OfflineDiarizerConfig OfflineDiarizerConfig::flat(const FlatOptions& o) {
    OfflineDiarizerConfig config;
    // These lists fill the members by position, so they must follow the declaration order in the
    // header. Two swapped doubles would compile without complaint.
    config.segmentation = {
        o.windowDuration,        o.sampleRate,           o.segmentationMinDurationOn, o.segmentationMinDurationOff,
        o.segmentationStepRatio, o.speechOnsetThreshold, o.speechOffsetThreshold};
    config.embedding = {o.embeddingBatchSize, o.embeddingExcludeOverlap, o.minSegmentDuration, o.embeddingSkipStrategy};
    // Set by name, so the speaker counts and the constrained assignment keep their defaults.
    config.clustering.threshold = o.clusteringThreshold;
    config.clustering.warmStartFa = o.Fa;
    config.clustering.warmStartFb = o.Fb;
    config.vbx = {o.maxVBxIterations, o.convergenceTolerance};
    config.postProcessing = {o.minGapDuration, o.exclusiveSegments};
    config.exportSettings.embeddingsPath = o.embeddingExportPath;
    return config;
}

// The defaults give 10.0 × 16000 = 160000 samples.
std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    return truncatedSamples(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate),
                            "segmentation window");
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
    // The step is taken from the truncated window, so an unfit window throws first. The defaults
    // give 0.2 × 160000 = 32000.
    const auto step =
        truncatedSamples(segmentation.stepRatio * static_cast<double>(samplesPerWindow()), "segmentation step");
    // A step of 0 would never advance: a window of 3 samples with ratio 0.2 gives 0.6, truncated
    // to 0 and raised to 1.
    return std::max<std::int64_t>(step, 1);
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
    auto copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    // An exact count set earlier is cleared, so that it cannot compete with the new bounds.
    copy.clustering.numSpeakers.reset();
    return copy;
}

// Clears both bounds for the same reason. A call with one argument selects this overload, as the
// other needs two.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
    auto copy = *this;
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    copy.clustering.numSpeakers = exactly;
    return copy;
}

void OfflineDiarizerConfig::validate() const {
    // The lambda always throws, so the first broken rule ends the check and later rules may rely
    // on earlier ones.
    const auto invalid = [](const std::string& text) { throw OfflineDiarizationError::invalidConfiguration(text); };
    const auto& c = clustering;
    const auto& s = segmentation;
    // Every comparison is written so that a NaN fails it.
    if (!(c.threshold > 0 && c.threshold <= 2))
        invalid("clustering.threshold must be within (0, 2], got " + describeDouble(c.threshold));
    if (!(c.warmStartFa > 0 && c.warmStartFb > 0)) {
        invalid("clustering warm-start Fa/Fb must be positive (Fa=" + describeDouble(c.warmStartFa) +
                ", Fb=" + describeDouble(c.warmStartFb) + ")");
    }
    if (!(s.windowDurationSeconds > 0))
        invalid("segmentation.windowDurationSeconds must be positive, got " + describeDouble(s.windowDurationSeconds));
    if (!(s.sampleRate >= 1)) invalid("sampleRate must be positive");
    if (!(s.stepRatio > 0 && s.stepRatio <= 1))
        invalid("segmentation.stepRatio must be within (0, 1], got " + describeDouble(s.stepRatio));
    if (!(embedding.batchSize >= 1)) throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
    // Both batch-size rules raise invalidBatchSize, so callers can tell them from the other
    // settings.
    if (!(embedding.batchSize <= 32))
        throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    if (!(vbx.maxIterations >= 1)) invalid("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    if (!(vbx.convergenceTolerance > 0)) invalid("convergenceTolerance must be positive");
    if (!(embedding.minSegmentDurationSeconds >= 0)) invalid("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0)) invalid("minGapDuration must be >= 0");
    if (!(zeroVoteReembed.minDurationSeconds >= 0)) {
        invalid("zeroVoteReembed.minDurationSeconds must be >= 0, got " +
                describeDouble(zeroVoteReembed.minDurationSeconds));
    }
    if (!(s.minDurationOn >= 0)) invalid("segmentation.minDurationOn must be >= 0");
    if (!(s.minDurationOff >= 0)) invalid("segmentation.minDurationOff must be >= 0");
    if (!(s.speechOnsetThreshold >= 0 && s.speechOnsetThreshold <= 1))
        invalid("speechOnsetThreshold must be within [0, 1], got " + describeFloat(s.speechOnsetThreshold));
    // The onset has already been checked, so this also keeps the offset at or below 1. With an
    // onset of 0.5, an offset of 0.5 passes and 0.6 fails.
    if (!(s.speechOffsetThreshold >= 0 && s.speechOffsetThreshold <= s.speechOnsetThreshold)) {
        invalid("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                describeFloat(s.speechOffsetThreshold));
    }
    // Nothing may go on with a window that is not a sample count, or that holds no sample.
    samplesPerStep();
    // samplesPerStep() has already computed the window, so this call cannot throw for its size. A
    // window of 0.00001 s at 16000 Hz is 0.16 samples, truncates to 0 and is refused.
    if (samplesPerWindow() < 1) {
        invalid("segmentation window must hold at least one sample, got " +
                describeDouble(s.windowDurationSeconds * static_cast<double>(s.sampleRate)));
    }
}

} // namespace norvox
