#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The fixed numbers and language lists of the Supertonic-3 engine.
namespace norvox::Supertonic3Constants {

inline constexpr std::int64_t sampleRate = 44100;      // output rate (Hz)
inline constexpr std::int64_t baseChunkSize = 512;     // waveform samples per latent step
inline constexpr std::int64_t chunkCompressFactor = 6; // latent steps per latent frame
inline constexpr std::int64_t latentDim = 24;          // latent channels per step
inline constexpr std::int64_t ttlStyleTokens = 50;
inline constexpr std::int64_t ttlStyleDim = 256;
inline constexpr std::int64_t dpStyleTokens = 8;
inline constexpr std::int64_t dpStyleDim = 16;
inline constexpr std::int64_t textEmbDim = 256;
inline constexpr std::int64_t textTFixed = 128; // text positions (Unicode scalars)
inline constexpr std::int64_t defaultTotalSteps = 8;
inline constexpr float defaultSpeed = 1.05f;
inline constexpr float defaultSilenceDuration = 0.05f;  // seconds between chunks
inline constexpr std::int64_t maxChunkLengthLatin = 70; // characters per chunk
inline constexpr std::int64_t maxChunkLengthCJK = 57;   // characters per chunk for ko and ja

inline constexpr std::array<std::string_view, 32> availableLanguages{
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};
inline constexpr std::array<std::string_view, 2> cjkLanguages{"ko", "ja"};

} // namespace norvox::Supertonic3Constants
