#pragma once

#include <array>
#include <cstdint>

// The fixed numbers of the StyleTTS2 engine: audio rates, the token-axis buckets of its BERT and
// diffusion sampler, the reference mel settings, the style diffusion schedule and the style size.
namespace norvox::StyleTTS2Constants {

inline constexpr std::int64_t sampleRate = 24000;     // output and reference audio rate (Hz)
inline constexpr std::int64_t hopSamples = 300;       // samples per acoustic frame (12.5 ms)
inline constexpr std::int64_t tailTrimSamples = 50;   // samples dropped from every waveform's end
inline constexpr std::int64_t defaultBertTokens = 57; // token counts served by the unbucketed models
inline constexpr std::array<std::int64_t, 3> bucketTokenSizes{64, 128, 256}; // ascending
inline constexpr std::int64_t maxBucketTokens = bucketTokenSizes.back();
inline constexpr std::int64_t maxPhonemeChunkChars = maxBucketTokens - 1; // one position holds the pad

inline constexpr std::int64_t melFilterSampleRate = 16000; // rate the filterbank is built for (Hz)
inline constexpr std::int64_t melNFFT = 2048;
inline constexpr std::int64_t melWinLength = 1200;
inline constexpr std::int64_t melHopLength = 300;
inline constexpr std::int64_t melNMels = 80;
inline constexpr float melLogEpsilon = 0.00001f;
inline constexpr float melLogMean = -4.0f;
inline constexpr float melLogStd = 4.0f;

inline constexpr std::int64_t diffusionSteps = 5;
inline constexpr double sigmaMin = 0.0001;
inline constexpr double sigmaMax = 3.0;
inline constexpr double rhoSchedule = 9.0;

inline constexpr float defaultAlpha = 0.3f; // weight of the predicted acoustic style
inline constexpr float defaultBeta = 0.7f;  // weight of the predicted prosodic style
inline constexpr std::int64_t styleDim = 256;
inline constexpr std::int64_t refSplit = 128; // acoustic half first, prosodic half second
inline constexpr bool applyHifiganAsrShift = true;

} // namespace norvox::StyleTTS2Constants
