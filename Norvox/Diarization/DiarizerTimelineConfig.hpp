#pragma once

#include "Norvox/Diarization/DiarizerActivityType.hpp"

#include <cstdint>
#include <optional>

namespace norvox {

// Settings of a diarizer timeline: the slot count and frame length of the model output, the
// hysteresis thresholds, pads and minimum run lengths of its segment detector, and how much
// prediction history it keeps. A value type. The presets and the two builders check the values
// (validate()); the timeline checks them again, since the fields may be changed directly.
struct DiarizerTimelineConfig {
    // The builders' arguments by frames; absent slot count and frame length become 1 and 0.08 s.
    struct FrameOptions {
        std::optional<std::int64_t> numSpeakers{};
        std::optional<float> frameDurationSeconds{};
        float onsetThreshold = 0.5f;
        float offsetThreshold = 0.5f;
        std::int64_t onsetPadFrames = 0;
        std::int64_t offsetPadFrames = 0;
        std::int64_t minFramesOn = 0;
        std::int64_t minFramesOff = 0;
        DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
        std::optional<std::int64_t> maxStoredFrames{};
        bool storeSegments = true;
    };
    // The same with the four frame counts given in seconds, each rounded to the nearest frame.
    struct SecondsOptions {
        std::optional<std::int64_t> numSpeakers{};
        std::optional<float> frameDurationSeconds{};
        float onsetThreshold = 0.5f;
        float offsetThreshold = 0.5f;
        float onsetPadSeconds = 0;
        float offsetPadSeconds = 0;
        float minDurationOn = 0;
        float minDurationOff = 0;
        DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
        std::optional<std::int64_t> maxStoredFrames{};
        bool storeSegments = true;
    };

    // The largest pad or minimum run, in frames (about ten years of 80 ms frames): frame
    // arithmetic stays far from 64-bit overflow.
    static constexpr std::int64_t largestFrameSetting = std::int64_t{1} << 32;

    std::int64_t numSpeakers = 1;                  // speaker slots, the width of each prediction row
    float frameDurationSeconds = 0.08f;            // seconds per frame
    float onsetThreshold = 0.5f;                   // a silent slot starts speaking strictly above this
    float offsetThreshold = 0.5f;                  // a speaking slot goes on while at least this
    std::int64_t onsetPadFrames = 0;               // frames added in front of a run
    std::int64_t offsetPadFrames = 0;              // frames added behind a run
    std::int64_t minFramesOn = 0;                  // least active frames of a run that counts
    std::int64_t minFramesOff = 0;                 // runs this close (padded) join into one segment (frames)
    std::optional<std::int64_t> maxStoredFrames{}; // finalized frames kept: absent all, 0 none
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids; // activity of a frame
    bool storeSegments = true; // record emitted segments in the slots' speakers

    static DiarizerTimelineConfig fromFrames(const FrameOptions& options);
    static DiarizerTimelineConfig fromSeconds(const SecondsOptions& options);
    // Thresholds 0.5, no pads or minimum runs, every frame kept, sigmoids, segments stored.
    static DiarizerTimelineConfig defaultValue(std::int64_t numSpeakers, float frameDurationSeconds);
    // defaultValue(4, 0.08).
    static DiarizerTimelineConfig sortformerDefault();

    // The frame counts in seconds; the setters round to the nearest frame (halves away from zero)
    // and throw std::invalid_argument for a count that is not finite or beyond 64 bits.
    float onsetPadSeconds() const { return seconds(onsetPadFrames); }
    float offsetPadSeconds() const { return seconds(offsetPadFrames); }
    float minDurationOn() const { return seconds(minFramesOn); }
    float minDurationOff() const { return seconds(minFramesOff); }
    void setOnsetPadSeconds(float value);
    void setOffsetPadSeconds(float value);
    void setMinDurationOn(float value);
    void setMinDurationOff(float value);

    // Throws std::invalid_argument naming the first field out of range: numSpeakers below 1, a
    // frame duration that is not positive and finite, a negative maxStoredFrames, or a pad or
    // minimum run outside [0, largestFrameSetting].
    void validate() const;

    friend bool operator==(const DiarizerTimelineConfig&, const DiarizerTimelineConfig&) = default;

private:
    float seconds(std::int64_t frames) const { return frameDurationSeconds * static_cast<float>(frames); }
};

} // namespace norvox
