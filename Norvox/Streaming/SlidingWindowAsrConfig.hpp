#pragma once

#include "Norvox/ASR/TDT/ASRConfig.hpp"
#include "Norvox/ASR/TDT/TdtConfig.hpp"
#include "Norvox/Foundation/Language.hpp"

#include <cstdint>
#include <optional>

namespace norvox {

// The settings of the sliding-window recognizer: the window geometry (left context, a chunk of
// new audio, right context), the rule that promotes volatile text to confirmed text, and the
// batch recognizer's settings. Durations are in seconds and become 16 kHz sample counts one by
// one, truncated. A plain value.
struct SlidingWindowAsrConfig {
    double chunkSeconds = 11.0;              // new audio each window decodes, and the step between windows (s)
    double hypothesisChunkSeconds = 2.0;     // hypothesis step (s); carried, not read by the schedule
    double leftContextSeconds = 2.0;         // audio before the chunk decoded again as context (s)
    double rightContextSeconds = 2.0;        // audio after the chunk that must have arrived first (s)
    double minContextForConfirmation = 10.0; // audio received so far needed for a confirmation (s)
    double confirmationThreshold = 0.85;     // window confidence needed for a confirmation (0 to 1)
    std::optional<TdtConfig> tdtConfig = std::nullopt; // the batch recognizer's decoder settings; none: the default
    std::optional<Language> language = std::nullopt;   // language hint for every window; none: no hint

    // The rate the durations become sample counts at (Hz).
    static constexpr double sampleRate = 16000;
    // The model's largest input: 15 s at 16 kHz.
    static constexpr std::int64_t maxWindowSamples = 240000;

    static const SlidingWindowAsrConfig& defaultValue();
    // A 1 s hypothesis step and a 0.8 threshold.
    static const SlidingWindowAsrConfig& streaming();
    // The chunk and threshold given; hypothesis step the smaller of half the chunk and 1 s;
    // 2 s of context on each side, 10 s for confirmation, no decoder settings, no language.
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

    SlidingWindowAsrConfig applying(const TdtConfig& config) const;
    // None clears the language.
    SlidingWindowAsrConfig applying(std::optional<Language> hint) const;

    // The three durations in samples (a non-finite or negative duration counts as 0 samples,
    // one too long for a signed 64-bit count as that largest count).
    std::int64_t leftContextSamples() const;
    std::int64_t chunkSamples() const;
    std::int64_t rightContextSamples() const;
    // Left, chunk and right samples added: 240000 with the defaults.
    std::int64_t windowSamples() const;

    // The batch recognizer's default settings with this decoder configuration.
    ASRConfig asrConfig() const;

    // Throws SlidingWindowAsrError::invalidConfiguration for a duration that is negative or not
    // finite, a chunk of less than one sample, or a window above maxWindowSamples.
    void validate() const;
};

} // namespace norvox
