/*
 * Checks the segmentation settings once, at construction, and derives from them the values a
 * segmenter works with: release and onset thresholds, and durations as sample counts at 16 kHz.
 * The conversions to samples cast without testing again and rely on the constructor's range
 * checks. Which threshold is derived depends on negativeThreshold: when unset, the release follows
 * from the base; when set, the onset follows from it.
 */
#include "Norvox/VAD/VadSegmentationConfig.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace norvox {
namespace {

constexpr double sampleRate = 16000;
constexpr double chunkSamples = 4096;

// The message joins field and rule, as in "VadSegmentationConfig: negativeThresholdOffset must be
// at least 0".
void require(bool condition, const char* field, const char* rule) {
    if (!condition) throw std::invalid_argument(std::string("VadSegmentationConfig: ") + field + " must be " + rule);
}

// Finite, not negative and small enough to convert (false for not-a-number).
bool isConvertibleDuration(double seconds) { return seconds >= 0 && seconds <= VadSegmentationConfig::maximumDuration; }

bool isProbability(float value) { return value >= 0 && value <= 1; }

// The checks above keep every converted value finite and far inside the 64-bit range.
std::int64_t samples(double seconds) { return static_cast<std::int64_t>(seconds * sampleRate); }

} // namespace

VadSegmentationConfig::VadSegmentationConfig(const Parameters& parameters) : parameters_(parameters) {
    const char* duration = "finite, at least 0 and at most 1e9 seconds";
    require(isProbability(parameters.silenceThresholdForSplit), "silenceThresholdForSplit", "in [0, 1]");
    require(isConvertibleDuration(parameters.minSpeechDuration), "minSpeechDuration", duration);
    require(isConvertibleDuration(parameters.minSilenceDuration), "minSilenceDuration", duration);
    require(isConvertibleDuration(parameters.speechPadding), "speechPadding", duration);
    require(isConvertibleDuration(parameters.minSilenceAtMaxSpeech), "minSilenceAtMaxSpeech", duration);
    // Infinity passes here, unlike for the other durations, because maxSpeechSamples turns it into
    // "no limit" before any cast.
    require(parameters.maxSpeechDuration > 0 &&
                (parameters.maxSpeechDuration <= maximumDuration || std::isinf(parameters.maxSpeechDuration)),
            "maxSpeechDuration", "above 0 and at most 1e9 seconds, or infinite");
    require(parameters.negativeThresholdOffset >= 0, "negativeThresholdOffset", "at least 0");
    require(!parameters.negativeThreshold || isProbability(*parameters.negativeThreshold), "negativeThreshold",
            "none or in [0, 1]");
}

const VadSegmentationConfig& VadSegmentationConfig::defaultValue() {
    static const VadSegmentationConfig value;
    return value;
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (parameters_.negativeThreshold) return *parameters_.negativeThreshold;
    // Base 0.5 with offset 0.15 releases at 0.35; base 0.1 would give -0.05, so 0.01 is returned
    // and the release stays above zero.
    const float release = baseThreshold - parameters_.negativeThresholdOffset;
    return release <= 0.01f ? 0.01f : release;
}

float VadSegmentationConfig::effectiveOnsetThreshold(float baseThreshold) const {
    if (!parameters_.negativeThreshold) return baseThreshold;
    // The base plays no part on this path: a release of 0.4 with offset 0.15 puts the onset at
    // 0.55, while 0.9 would reach 1.05 and is capped at 1.
    const float onset = *parameters_.negativeThreshold + parameters_.negativeThresholdOffset;
    return onset > 1.0f ? 1.0f : onset;
}

std::int64_t VadSegmentationConfig::minSpeechSamples() const { return samples(parameters_.minSpeechDuration); }
std::int64_t VadSegmentationConfig::minSilenceSamples() const { return samples(parameters_.minSilenceDuration); }
std::int64_t VadSegmentationConfig::speechPaddingSamples() const { return samples(parameters_.speechPadding); }
std::int64_t VadSegmentationConfig::minSilenceAtMaxSpeechSamples() const {
    return samples(parameters_.minSilenceAtMaxSpeech);
}

std::optional<std::int64_t> VadSegmentationConfig::maxSpeechSamples() const {
    // Must come before the cast below, which is undefined for an infinite value.
    if (std::isinf(parameters_.maxSpeechDuration)) return std::nullopt;
    // With the defaults this is 224000 - 4096 - 2 × 1600 = 216704 samples. A maximum of 0.2 s
    // gives a negative room, and the result is then 0, not none.
    const double room =
        parameters_.maxSpeechDuration * sampleRate - chunkSamples - 2 * static_cast<double>(speechPaddingSamples());
    return room > 0 ? static_cast<std::int64_t>(room) : 0;
}

} // namespace norvox
