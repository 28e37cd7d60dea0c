#pragma once

#include <cstdint>
#include <optional>

namespace norvox {

// Settings of offline speech segmentation and of streaming speech events: durations, the
// hysteresis thresholds and the split rules for over-long speech. An immutable value, checked
// when it is made, so every duration converts to a sample count: build a changed copy from
// parameters(). Safe to share between threads.
class VadSegmentationConfig {
public:
    struct Parameters {
        double minSpeechDuration = 0.15;       // shortest segment kept, seconds
        double minSilenceDuration = 0.75;      // silence that closes a segment, seconds
        double maxSpeechDuration = 14.0;       // length that forces a split, seconds; infinity: never
        double speechPadding = 0.1;            // widening before and after segments, seconds
        float silenceThresholdForSplit = 0.3f; // highest probability of a preferred split silence (0 ... 1)
        std::optional<float> negativeThreshold = std::nullopt; // release threshold (0 ... 1); none: onset − offset
        float negativeThresholdOffset = 0.15f;                 // distance between onset and release (≥ 0)
        double minSilenceAtMaxSpeech = 0.098; // silence longer than this may become a split point, seconds
        bool useMaxPossibleSilenceAtMaxSpeech =
            true; // no candidate below the split threshold: longest (true) or latest
    };

    // The longest duration accepted, seconds: its sample count, and sums of a few of them with
    // stream positions, stay far inside 64-bit integers.
    static constexpr double maximumDuration = 1e9;

    VadSegmentationConfig() : VadSegmentationConfig(Parameters{}) {}
    // Throws std::invalid_argument, naming the field, unless silenceThresholdForSplit is in
    // [0, 1]; minSpeechDuration, minSilenceDuration, speechPadding and minSilenceAtMaxSpeech
    // are finite, ≥ 0 and at most maximumDuration; maxSpeechDuration is > 0 and either at most
    // maximumDuration or infinite; negativeThresholdOffset is ≥ 0; negativeThreshold is none or
    // in [0, 1]. Not-a-number fails every test.
    explicit VadSegmentationConfig(const Parameters& parameters);

    static const VadSegmentationConfig& defaultValue();

    const Parameters& parameters() const { return parameters_; }
    double minSpeechDuration() const { return parameters_.minSpeechDuration; }
    double minSilenceDuration() const { return parameters_.minSilenceDuration; }
    double maxSpeechDuration() const { return parameters_.maxSpeechDuration; }
    double speechPadding() const { return parameters_.speechPadding; }
    float silenceThresholdForSplit() const { return parameters_.silenceThresholdForSplit; }
    const std::optional<float>& negativeThreshold() const { return parameters_.negativeThreshold; }
    float negativeThresholdOffset() const { return parameters_.negativeThresholdOffset; }
    double minSilenceAtMaxSpeech() const { return parameters_.minSilenceAtMaxSpeech; }
    bool useMaxPossibleSilenceAtMaxSpeech() const { return parameters_.useMaxPossibleSilenceAtMaxSpeech; }

    // The release threshold: negativeThreshold when set, else base − offset raised to 0.01
    // when it is 0.01 or lower.
    float effectiveNegativeThreshold(float baseThreshold) const;
    // The onset threshold: base when negativeThreshold is none, else negativeThreshold +
    // offset lowered to 1.0 when above it.
    float effectiveOnsetThreshold(float baseThreshold) const;

    // Sample counts at 16 kHz, truncated toward zero.
    std::int64_t minSpeechSamples() const;
    std::int64_t minSilenceSamples() const;
    std::int64_t speechPaddingSamples() const;
    std::int64_t minSilenceAtMaxSpeechSamples() const;
    // max(0, maxSpeechDuration × 16000 − 4096 − 2 × padding); none when unlimited.
    std::optional<std::int64_t> maxSpeechSamples() const;

private:
    Parameters parameters_;
};

} // namespace norvox
