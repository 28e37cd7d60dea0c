#pragma once

#include <array>
#include <cstdint>

// The fixed numbers of the LuxTTS engine: rates, model shapes, solver settings and the
// thresholds of the long-text continuation. Compile-time constants only.
namespace norvox::LuxTtsConstants {

inline constexpr int melSampleRate = 24000;    // Hz: the prompt audio and its mel features
inline constexpr int outputSampleRate = 48000; // Hz: synthesized audio and every joined result
inline constexpr int nFFT = 1024;              // samples per analysis window of the mel front end
inline constexpr int hopLength = 256;          // prompt samples (24 kHz) between mel frames
inline constexpr int nMels = 100;              // mel bands
inline constexpr float logMelFloor = 1e-7F;    // lower bound of a mel energy before the logarithm
inline constexpr float featScale = 0.1F;       // factor on the prompt's log-mel features
inline constexpr int maxTokens = 256;          // text-encoder capacity: prompt + text tokens + a pad slot
inline constexpr int maxFrames = 1024;         // decoder capacity: prompt + generated frames
inline constexpr int featDim = 100;            // feature values per frame
inline constexpr int numSteps = 4;             // Euler steps of the flow-matching solver
inline constexpr double tShift = 0.5;          // time shift of the solver's step schedule
inline constexpr float guidanceScale = 3.0F;   // classifier-free guidance weight
inline constexpr float defaultSpeed = 1.0F;    // the nominal speaking rate
inline constexpr float targetRms = 0.1F;       // RMS a quieter prompt is raised to
inline constexpr double maxPromptSeconds = 5.0;
inline constexpr int maxPromptSamples = 120000;               // maxPromptSeconds at melSampleRate
inline constexpr std::array<int, 2> vocoderBuckets{282, 555}; // generated-frame capacities, smallest first
inline constexpr int hop48k = 512;                            // output samples per generated frame
inline constexpr std::uint64_t defaultSeed = 42;
inline constexpr int continuationSpanTokens = 102; // most text tokens in one pass
inline constexpr int minimumSpanTokens = 8;        // fewest tokens per continuation span
inline constexpr double maxPromptFramesPerToken = 12.0;
inline constexpr int spuriousPauseRetries = 3;      // re-draws per span
inline constexpr float pauseFloorDb = -45.0F;       // dB below the peak at which a 10 ms frame is silent
inline constexpr double pauseMinimumSeconds = 0.08; // shortest gap that counts as a pause
inline constexpr std::uint64_t continuationSeedStride = 64;
inline constexpr int continuationSpanFrameBudget = 468; // generated frames per span
inline constexpr double continuationCrossfadeSeconds = 0.03;

static_assert(maxPromptSamples == static_cast<int>(maxPromptSeconds * melSampleRate));
static_assert(featDim == nMels);
static_assert(vocoderBuckets[0] < vocoderBuckets[1]);

} // namespace norvox::LuxTtsConstants
