/*
 * Builds diarizer timeline settings and checks their ranges. The seconds builder settles the frame
 * length, converts its four durations to frame counts and hands everything to the frames builder,
 * which fills a config and validates it; the presets go through the frames builder too, so they
 * end in the same check. The setters convert with the frame length the object holds at the time of
 * the call and leave validation to a later validate().
 */
#include "Norvox/Diarization/DiarizerTimelineConfig.hpp"

#include "Norvox/Diarization/FrameCount.hpp"

#include <stdexcept>
#include <string>

namespace norvox {
namespace {

constexpr float fallbackFrameDuration = 0.08f;

// Both ends are allowed: 0 and 4294967296 pass, while -1 and 4294967297 throw with the field's
// name in front of the message.
void requireFrameSetting(std::int64_t frames, const char* field) {
    if (frames < 0 || frames > DiarizerTimelineConfig::largestFrameSetting)
        throw std::invalid_argument(std::string(field) + " must be between 0 and 2^32 frames");
}

} // namespace

DiarizerTimelineConfig DiarizerTimelineConfig::fromFrames(const FrameOptions& options) {
    DiarizerTimelineConfig config;
    config.numSpeakers = options.numSpeakers.value_or(1);
    config.frameDurationSeconds = options.frameDurationSeconds.value_or(fallbackFrameDuration);
    config.onsetThreshold = options.onsetThreshold;
    config.offsetThreshold = options.offsetThreshold;
    config.onsetPadFrames = options.onsetPadFrames;
    config.offsetPadFrames = options.offsetPadFrames;
    config.minFramesOn = options.minFramesOn;
    config.minFramesOff = options.minFramesOff;
    config.activityType = options.activityType;
    config.maxStoredFrames = options.maxStoredFrames;
    config.storeSegments = options.storeSegments;
    // Runs after the last field is set, so an out-of-range option throws here instead of reaching
    // the caller as a config.
    config.validate();
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(const SecondsOptions& options) {
    // Settled first because the four conversions and the stored field must use the same length. At
    // 0.08 s, an onset pad of 0.25 s is 3.125 frames and is kept as 3, so onsetPadSeconds() then
    // reads back about 0.24.
    const float frameDuration = options.frameDurationSeconds.value_or(fallbackFrameDuration);
    return fromFrames(FrameOptions{
        .numSpeakers = options.numSpeakers,
        .frameDurationSeconds = frameDuration,
        .onsetThreshold = options.onsetThreshold,
        .offsetThreshold = options.offsetThreshold,
        .onsetPadFrames = framesFromSeconds(options.onsetPadSeconds, frameDuration, "onsetPadSeconds"),
        .offsetPadFrames = framesFromSeconds(options.offsetPadSeconds, frameDuration, "offsetPadSeconds"),
        .minFramesOn = framesFromSeconds(options.minDurationOn, frameDuration, "minDurationOn"),
        .minFramesOff = framesFromSeconds(options.minDurationOff, frameDuration, "minDurationOff"),
        .activityType = options.activityType,
        .maxStoredFrames = options.maxStoredFrames,
        .storeSegments = options.storeSegments,
    });
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaultValue(std::int64_t numSpeakers, float frameDurationSeconds) {
    return fromFrames(FrameOptions{.numSpeakers = numSpeakers, .frameDurationSeconds = frameDurationSeconds});
}

DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault() { return defaultValue(4, 0.08f); }

// Only the frame count is stored. Changing frameDurationSeconds afterwards keeps the count and so
// changes the duration it stands for; set the frame length before using this or the other setters.
void DiarizerTimelineConfig::setOnsetPadSeconds(float value) {
    onsetPadFrames = framesFromSeconds(value, frameDurationSeconds, "onsetPadSeconds");
}

void DiarizerTimelineConfig::setOffsetPadSeconds(float value) {
    offsetPadFrames = framesFromSeconds(value, frameDurationSeconds, "offsetPadSeconds");
}

void DiarizerTimelineConfig::setMinDurationOn(float value) {
    minFramesOn = framesFromSeconds(value, frameDurationSeconds, "minDurationOn");
}

void DiarizerTimelineConfig::setMinDurationOff(float value) {
    minFramesOff = framesFromSeconds(value, frameDurationSeconds, "minDurationOff");
}

void DiarizerTimelineConfig::validate() const {
    if (numSpeakers < 1) throw std::invalid_argument("numSpeakers must be at least 1");
    requireFrameDuration(frameDurationSeconds, "frameDurationSeconds");
    requireFrameSetting(onsetPadFrames, "onsetPadFrames");
    requireFrameSetting(offsetPadFrames, "offsetPadFrames");
    requireFrameSetting(minFramesOn, "minFramesOn");
    requireFrameSetting(minFramesOff, "minFramesOff");
    // An absent limit skips the test, and 0 passes as a valid limit.
    if (maxStoredFrames && *maxStoredFrames < 0) throw std::invalid_argument("maxStoredFrames must not be negative");
}

} // namespace norvox
