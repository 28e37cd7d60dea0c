/*
 * Supplies the ready-made window settings, turns their durations into sample counts and checks
 * them. The sample methods share one conversion that gives 0 for unusable durations instead of
 * failing, so bad values come to light only in validate(). The factories and applying() do not
 * call it, so a caller has to do so before relying on the geometry.
 */
#include "Norvox/Streaming/SlidingWindowAsrConfig.hpp"

#include "Norvox/Foundation/Logging/NumberText.hpp"
#include "Norvox/Streaming/SlidingWindowAsrError.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace norvox {
namespace {

// Each duration stays below this many samples, so that three of them add without overflow.
constexpr double sampleCountLimit = 1e18;

std::int64_t samplesOf(double seconds) {
    // Written as a negated comparison so that NaN, for which every ordered comparison is false,
    // gives 0 as well.
    if (!(seconds > 0) || !std::isfinite(seconds)) return 0;
    // The limit is applied before the cast, since casting a double beyond the 64-bit range is
    // undefined. The cast drops fractions: 0.0001 s is 1.6 samples and becomes 1.
    return static_cast<std::int64_t>(std::min(seconds * SlidingWindowAsrConfig::sampleRate, sampleCountLimit));
}

} // namespace

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::defaultValue() {
    static const SlidingWindowAsrConfig value{};
    return value;
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::streaming() {
    static const SlidingWindowAsrConfig value{.hypothesisChunkSeconds = 1.0, .confirmationThreshold = 0.8};
    return value;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    // A chunk of 4 s gets a hypothesis step of 1 s, one of 1.5 s gets 0.75 s. Members not named
    // here keep their defaults from the struct.
    return {.chunkSeconds = chunkDuration,
            .hypothesisChunkSeconds = std::min(chunkDuration / 2, 1.0),
            .confirmationThreshold = confirmationThreshold};
}

// Both overloads change a copy and leave this object as it is, so calls can be chained on the
// shared constants.
SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(const TdtConfig& config) const {
    auto copy = *this;
    copy.tdtConfig = config;
    return copy;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<Language> hint) const {
    auto copy = *this;
    copy.language = hint;
    return copy;
}

std::int64_t SlidingWindowAsrConfig::leftContextSamples() const { return samplesOf(leftContextSeconds); }
std::int64_t SlidingWindowAsrConfig::chunkSamples() const { return samplesOf(chunkSeconds); }
std::int64_t SlidingWindowAsrConfig::rightContextSamples() const { return samplesOf(rightContextSeconds); }

std::int64_t SlidingWindowAsrConfig::windowSamples() const {
    // With the defaults: 32000 + 176000 + 32000 = 240000.
    return leftContextSamples() + chunkSamples() + rightContextSamples();
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    ASRConfig::Parameters parameters;
    parameters.tdtConfig = tdtConfig.value_or(TdtConfig::defaultValue());
    return ASRConfig(parameters);
}

void SlidingWindowAsrConfig::validate() const {
    const std::pair<const char*, double> durations[] = {{"chunkSeconds", chunkSeconds},
                                                        {"hypothesisChunkSeconds", hypothesisChunkSeconds},
                                                        {"leftContextSeconds", leftContextSeconds},
                                                        {"rightContextSeconds", rightContextSeconds},
                                                        {"minContextForConfirmation", minContextForConfirmation}};
    // Must come before the sample checks: samplesOf() turns a negative or non-finite duration into
    // 0, which would hide a bad context length from them.
    for (const auto& [name, seconds] : durations) {
        if (!std::isfinite(seconds) || seconds < 0) {
            throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " = " + describeDouble(seconds) +
                                                              " must be a finite number of seconds, not negative");
        }
    }
    // A chunk without a sample would never move the schedule on.
    if (chunkSamples() < 1) {
        throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds = " + describeDouble(chunkSeconds) +
                                                          "s is shorter than one sample at 16 kHz");
    }
    // A window of exactly the maximum passes, as the defaults do. A 12 s chunk with 2 s on each
    // side makes 256000 samples and is refused.
    if (windowSamples() > maxWindowSamples) {
        throw SlidingWindowAsrError::invalidConfiguration(
            "leftContextSeconds + chunkSeconds + rightContextSeconds = " +
            describeDouble(leftContextSeconds + chunkSeconds + rightContextSeconds) + "s (" +
            std::to_string(windowSamples()) + " samples) exceeds the model's maximum input of " +
            describeDouble(static_cast<double>(maxWindowSamples) / sampleRate) + "s (" +
            std::to_string(maxWindowSamples) + " samples at 16 kHz)");
    }
}

} // namespace norvox
