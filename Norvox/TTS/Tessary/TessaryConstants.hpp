#pragma once

#include "Norvox/TTS/Tessary/TessaryVariant.hpp"

#include <array>
#include <cstdint>

// The fixed numbers of the Tessary engine.
namespace norvox::TessaryConstants {

inline constexpr std::int64_t sampleRate = 24000;  // output rate (Hz)
inline constexpr std::int64_t hopLength = 256;     // output samples per frame
inline constexpr std::int64_t encoderTokens = 512; // the encoder's fixed token axis
inline constexpr std::array<std::int64_t, 8> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048}; // ascending
inline constexpr std::int64_t maxFrames = frameBuckets.back();
inline constexpr std::int64_t maxPhonemeChunkChars = 240; // characters per synthesis pass
inline constexpr float defaultNoiseScale = 0.667f;
inline constexpr float defaultSpeed = 1.0f; // durations are divided by it
inline constexpr double edgeFadeMs = 5.0;   // linear fade at both chunk ends (ms)

// Channels of the latent frame sequence: 192 (micro), 128 (nano).
constexpr std::int64_t interChannels(TessaryVariant variant) { return variant == TessaryVariant::micro ? 192 : 128; }

} // namespace norvox::TessaryConstants
