#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsSpeakerProjection.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsVoiceData.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// Turns up to ten seconds of speech into an audio-prompt voice through a Mimi encoder (one
// 1024-value conditioning row per 80 ms frame), optionally reprojected into a pack's space, and
// saves and loads such voices as headerless little-endian float files. Errors are PocketTTSError
// (processingFailed); model-runtime, file and cancellation errors pass through. Stateless;
// thread-safe.
namespace PocketTtsVoiceCloner {

inline constexpr int sampleRate = 24000;           // encoder input rate, Hz
inline constexpr int frameSize = 1920;             // samples per conditioning frame
inline constexpr int encoderInputSamples = 240000; // the encoder's fixed input length
inline constexpr int maxVoiceFrames = 125;         // most frames of a voice file
inline constexpr double minDurationSeconds = 1.0;  // shortest audio accepted, s
inline constexpr double maxDurationSeconds = 10.0; // the input window, s
inline constexpr int embeddingDim = 1024;          // values per conditioning row

// The voice of an audio file, read as 24 kHz mono ("Failed to load audio file: ..." when it
// cannot be read or holds no samples).
PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const platform::coreml::MLModel& encoder,
                              const SpeakerProjection* projection, const platform::CancellationToken& token);

// The voice of 24 kHz mono samples: at least one second; the first ten seconds, zero-padded,
// go through the encoder's "audio" input; min(ceil(n / 1920), E) rows of its "conditioning"
// [1, E, 1024] output are kept. Refuses an output of fewer than three dimensions or rows of
// other than 1024 values, and a projection whose matrices are not 1024 x 32, before any product.
PocketTtsVoiceData cloneVoice(std::span<const float> samples, const platform::coreml::MLModel& encoder,
                              const SpeakerProjection* projection, const platform::CancellationToken& token);

// Writes the prompt values as little-endian floats, atomically: a failed save keeps the old file.
void saveVoice(platform::files::FileSystem& files, const PocketTtsVoiceData& voice, const std::filesystem::path& path);

// A voice file of 1 to 125 frames of 4096 bytes; 1 to 3 trailing bytes are ignored.
PocketTtsVoiceData loadVoice(platform::files::FileSystem& files, const std::filesystem::path& path);

// The voice of a voice file's bytes; `fileName` names it in the log.
PocketTtsVoiceData voiceFromBytes(std::span<const std::uint8_t> bytes, const std::string& fileName);

// `frames` rows of `embDim` values of batch 0 of a [1, E, D] array, through its strides, float16
// converted; frame-major.
std::vector<float> extractConditioning(const platform::coreml::MLMultiArray& array, std::int64_t frames,
                                       std::int64_t embDim);

// conditioning (frames x 1024) · encoderRecoverPinv (1024 x 32) · targetProjᵀ (32 x 1024).
// Refuses sizes other than those.
std::vector<float> reproject(std::span<const float> conditioning, std::int64_t frames,
                             const SpeakerProjection& projection);

} // namespace PocketTtsVoiceCloner
} // namespace norvox
