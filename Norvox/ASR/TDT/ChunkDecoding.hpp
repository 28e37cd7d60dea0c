#pragma once

#include "Norvox/ASR/Common/ASRResult.hpp"
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/ASR/TDT/ChunkToken.hpp"
#include "Norvox/Foundation/Audio/AudioSampleSource.hpp"

#include <chrono>
#include <optional>
#include <vector>

// Steps that the long-audio paths share: reading a window, decoding it from a fresh decoder
// state, turning the hypothesis into chunk tokens and assembling the result.
namespace norvox::chunks {

inline constexpr std::int64_t samplesPerFrame = 1280;

// `count` samples from `start` (zeros where the recording has none).
std::vector<float> readSamples(const AudioSampleSource& source, std::int64_t start, std::int64_t count);
// ⌈samples / 1280⌉.
std::int64_t framesCovering(std::int64_t samples);

// Decodes the window, padded with zeros to `maxModelSamples`, from a fresh decoder state on
// `recognizer`, under its empty-decode recovery; the window's own length is its real audio.
AsrManager::InferenceResult decodeWindow(const AsrManager& recognizer, std::vector<float> samples,
                                         AsrManager::InferenceArguments arguments, int decoderLayers,
                                         std::int64_t maxModelSamples);

// The decoded tokens with their global frames; none when nothing was decoded. Throws
// ASRError.processingFailed when the token, frame and confidence lists differ in length.
std::vector<ChunkToken> chunkTokens(const AsrManager::InferenceResult& decoded);
// The same, but lists of differing length give no tokens instead of an error.
std::vector<ChunkToken> chunkTokensOrNone(const AsrManager::InferenceResult& decoded);

// The tokens ordered by frame, equal frames keeping their order.
std::vector<ChunkToken> sortedByFrame(std::vector<ChunkToken> tokens);

// The result of a long-audio run: text, timings and confidence from `recognizer`, the
// duration of `totalSamples`, the time since `startTime`.
ASRResult assembleResult(const AsrManager& recognizer, const std::vector<ChunkToken>& tokens, std::int64_t totalSamples,
                         std::chrono::steady_clock::time_point startTime);

} // namespace norvox::chunks
