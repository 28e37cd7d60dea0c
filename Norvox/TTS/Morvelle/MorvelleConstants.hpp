#pragma once

#include <cstdint>

// The fixed numbers of the Morvelle engine, shared by its store, synthesizer and manager.
namespace norvox::MorvelleConstants {

inline constexpr std::int64_t sampleRate = 24000;     // output samples per second
inline constexpr std::int64_t samplesPerFrame = 600;  // audio samples per acoustic frame (25 ms)
inline constexpr std::int64_t maxFrames = 4000;       // most frames one synthesis call produces (100 s)
inline constexpr std::int64_t maxPhonemeLength = 510; // most phoneme scalars in one chunk, before the boundary ids
inline constexpr std::int64_t prosodyChannels = 224;  // channels of "d" and of the acoustic input "en"
inline constexpr std::int64_t textChannels = 512;     // channels of "asr_tok" and of the acoustic input "asr"
inline constexpr std::int64_t minTokens = 3;          // fewest ids a call takes: boundary, one phoneme, boundary
inline constexpr std::int64_t maxTokens = 512;        // most ids a call takes
inline constexpr float defaultSpeed = 1.0F;           // the neutral speaking rate (durations are divided by it)

} // namespace norvox::MorvelleConstants
