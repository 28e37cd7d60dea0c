#pragma once

#include "Norvox/TTS/Frontend/Common/KokoroAneConstants.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneStageTimings.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// The outcome of one Kokoro synthesis, from either chain: the samples with what produced them.
// The manager fills the two text fields. A plain value.
struct KokoroAneSynthesisResult {
    std::vector<float> samples{};                    // mono audio
    int sampleRate = KokoroAneConstants::sampleRate; // samples per second
    int encoderTokens = 0;                           // input ids, with the start and end ids
    int acousticFrames = 0;                          // sum of the predicted durations
    std::vector<std::int32_t> inputIds{};            // the ids passed in
    std::vector<std::int32_t> predictedDurations{};  // frames per input id, rounded and clamped
    std::optional<std::string> normalizedText{};     // the text after normalisation
    std::string phonemes{};                          // the phoneme string
    KokoroAneStageTimings timings{};                 // per-model time
    bool usedFastVocoder = false;                    // v3: the fixed-shape decoder path made the samples

    // Seconds of audio: the sample count over the rate.
    double durationSeconds() const;

    // The results of consecutive chunks joined: lists concatenated, counts and timings summed,
    // the first rate (24000 for none), no texts, the fast path only when every chunk took it.
    static KokoroAneSynthesisResult concatenating(std::span<const KokoroAneSynthesisResult> results);
};

} // namespace norvox
