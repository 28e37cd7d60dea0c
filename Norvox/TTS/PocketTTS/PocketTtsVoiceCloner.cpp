/*
 * Produces audio-prompt voices by two routes that end in the same value: rows of 1024 floats, a
 * frame count and no cache snapshot. The cloning route decodes a file, fits the samples to the
 * encoder's fixed window, runs the model, copies out the rows that cover real audio and optionally
 * maps them through a pair of projection matrices. The storage route writes those floats bare and
 * works the frame count out again from the file size. Nothing is kept between calls except the
 * logger, so sizes are checked at each stage before raw pointers are read.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"

#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/accelerate/Float16.hpp"
#include "platform/accelerate/Gemm.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/LittleEndian.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace norvox::PocketTtsVoiceCloner {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Element count of one 1024 x 32 matrix, 32768; both projection matrices must have exactly this
// many values.
constexpr std::size_t projectionValues = std::size_t{embeddingDim} * 32;

const AppLogger& logger() {
    static const AppLogger log("PocketTtsVoiceCloner");
    return log;
}

std::string oneDecimal(double value) { return platform::decimalText(value, 1); }

// The empty check throws inside the try block, so that error gets the same "Failed to load audio
// file" prefix as a decoding error and callers see one form of message.
std::vector<float> loadAudio(const std::filesystem::path& file) {
    try {
        auto samples = AudioConverter(static_cast<double>(sampleRate)).resampleAudioFile(file);
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const std::exception& error) {
        throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + error.what());
    }
}

// reproject() hands these vectors to gemm as bare pointers with fixed dimensions, so a shorter
// matrix would be read past its end if this check did not come first.
void checkProjection(const SpeakerProjection& projection) {
    if (projection.encoderRecoverPinv.size() != projectionValues || projection.targetProj.size() != projectionValues) {
        throw PocketTTSError::processingFailed("PocketTTS speaker projection needs two matrices of 32768 values, got " +
                                               std::to_string(projection.encoderRecoverPinv.size()) + " and " +
                                               std::to_string(projection.targetProj.size()));
    }
}

} // namespace

// The decoded samples are a temporary that lives until the inner call returns, which is long
// enough for the span the other overload takes.
PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const platform::coreml::MLModel& encoder,
                              const SpeakerProjection* projection, const platform::CancellationToken& token) {
    return cloneVoice(loadAudio(audioFile), encoder, projection, token);
}

PocketTtsVoiceData cloneVoice(std::span<const float> samples, const platform::coreml::MLModel& encoder,
                              const SpeakerProjection* projection, const platform::CancellationToken& token) {
    const double duration = static_cast<double>(samples.size()) / sampleRate;
    if (duration < minDurationSeconds) {
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + oneDecimal(duration) +
                                               "s (minimum " + oneDecimal(minDurationSeconds) + "s required)");
    }
    // Checked before the encoder runs, so a malformed projection fails without the cost of a
    // prediction. reproject() checks again because it can also be called directly.
    if (projection) checkProjection(*projection);
    // Input beyond the window is dropped: 300000 samples give used = 240000, while the duration
    // logged below is still that of the whole input, 12.5 s.
    const std::size_t used = std::min(samples.size(), std::size_t{encoderInputSamples});
    // The vector starts zeroed, so whatever the copy does not reach is silence. `used` keeps the
    // real length, which later decides how many rows are kept.
    std::vector<float> window(encoderInputSamples);
    std::copy_n(samples.begin(), used, window.begin());
    logger().info("Encoding " + std::to_string(used) + " samples (" + oneDecimal(duration) + "s) padded/truncated to " +
                  std::to_string(encoderInputSamples));

    auto audio =
        std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 1, encoderInputSamples}, MLMultiArrayDataType::float32);
    std::copy(window.begin(), window.end(), static_cast<float*>(audio->dataPointer()));
    // The input array is moved into the feature provider, so `audio` must not be used after this
    // call. The token goes to the prediction, and its errors are not caught here.
    const auto outputs = encoder.prediction(
        platform::coreml::MLDictionaryFeatureProvider({{"audio", MLFeatureValue(std::move(audio))}}), {}, token);
    const auto conditioning = outputs->featureValue("conditioning");
    if (!conditioning || !conditioning->multiArrayValue()) {
        throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    }
    const auto& output = *conditioning->multiArrayValue();
    // The rank test comes first because shape()[2] exists only with three or more dimensions. The
    // row width must match exactly, since the extraction below and the saved format both assume
    // 1024.
    if (output.shape().size() < 3 || output.shape()[2] != embeddingDim) {
        throw PocketTTSError::processingFailed("PocketTTS Mimi encoder conditioning has shape of " +
                                               std::to_string(output.shape().size()) +
                                               " dimensions, expected [1, E, 1024]");
    }
    const std::int64_t encoded = output.shape()[1];
    // Rounds up so that a partly filled last frame is kept: 24000 samples give (24000 + 1919) /
    // 1920 = 13 frames, and a full window of 240000 gives 125. Rows past that come from padding
    // alone.
    const auto wanted = static_cast<std::int64_t>((used + frameSize - 1) / frameSize);
    // The encoder may return fewer rows than the audio length suggests; taking the smaller count
    // keeps the extraction inside the output.
    const std::int64_t frames = std::min(wanted, encoded);
    logger().info("Encoded to " + std::to_string(encoded) + " frames, using " + std::to_string(frames));
    auto values = extractConditioning(output, frames, embeddingDim);
    if (projection) values = reproject(values, frames, *projection);
    return {std::move(values), static_cast<int>(frames), std::nullopt};
}

// Picks one of three copies by memory layout and element type. All of them yield tightly packed
// rows, so callers can ignore the strides of the source array.
std::vector<float> extractConditioning(const MLMultiArray& array, std::int64_t frames, std::int64_t embDim) {
    const auto& strides = array.strides();
    // Strides count elements, not bytes. With fewer than three of them the data is treated as
    // packed rows of embDim values.
    const std::int64_t rowStride = strides.size() < 3 ? embDim : strides[1];
    const std::int64_t columnStride = strides.size() < 3 ? 1 : strides[2];
    const bool contiguous = columnStride == 1 && rowStride == embDim;
    // The clamp keeps a negative frame count from becoming a huge unsigned size; the test below
    // still refuses it, before anything is allocated.
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(frames, 0) * embDim);
    if (frames < 0 || embDim < 0 || static_cast<std::int64_t>(count) > array.count()) {
        throw PocketTTSError::processingFailed("PocketTTS Mimi encoder conditioning has " +
                                               std::to_string(array.count()) + " values, expected at least " +
                                               std::to_string(count));
    }
    std::vector<float> values(count);
    // The bulk paths need both strides to be packed, because they read `count` consecutive
    // elements from the start of the array.
    if (contiguous && array.dataType() == MLMultiArrayDataType::float16) {
        const auto* halves = static_cast<const std::uint16_t*>(array.dataPointer());
        std::transform(halves, halves + count, values.begin(), platform::accelerate::halfToFloat);
    } else if (contiguous && array.dataType() == MLMultiArrayDataType::float32) {
        std::memcpy(values.data(), array.dataPointer(), count * sizeof(float));
    } else {
        // Handles padded rows and other element types one value at a time. With a row stride of
        // 1088 and a column stride of 1, frame 2 column 5 is read at offset 2181 and stored at 2 *
        // 1024 + 5 = 2053.
        for (std::int64_t frame = 0; frame < frames; ++frame)
            for (std::int64_t column = 0; column < embDim; ++column)
                values[static_cast<std::size_t>(frame * embDim + column)] =
                    static_cast<float>(array.valueAtOffset(frame * rowStride + column * columnStride));
    }
    return values;
}

// Applies the map as two thin products through a 32-value latent per frame, so the full 1024 x
// 1024 matrix is never formed.
std::vector<float> reproject(std::span<const float> conditioning, std::int64_t frames,
                             const SpeakerProjection& projection) {
    checkProjection(projection);
    if (frames < 0 || conditioning.size() != static_cast<std::size_t>(frames) * embeddingDim) {
        throw PocketTTSError::processingFailed("PocketTTS reprojection needs " + std::to_string(frames) +
                                               " rows of 1024 values, got " + std::to_string(conditioning.size()));
    }
    const int rows = static_cast<int>(frames);
    std::vector<float> latent(static_cast<std::size_t>(rows) * 32);
    std::vector<float> result(conditioning.size());
    // With no frames the result is already the right, empty answer, and gemm is not called with a
    // zero dimension.
    if (rows == 0) return result;
    // First product: each 1024-value row becomes 32 latent values. The leading dimensions are row
    // lengths, as the matrices are row-major.
    platform::accelerate::gemm({.m = rows,
                                .n = 32,
                                .k = embeddingDim,
                                .a = conditioning.data(),
                                .lda = embeddingDim,
                                .b = projection.encoderRecoverPinv.data(),
                                .ldb = 32,
                                .c = latent.data(),
                                .ldc = 32});
    // Second product: back to 1024 values per row. targetProj is stored as 1024 x 32 and used
    // transposed, so ldb remains its stored row length of 32.
    platform::accelerate::gemm({.transposeB = platform::accelerate::Transpose::yes,
                                .m = rows,
                                .n = embeddingDim,
                                .k = 32,
                                .a = latent.data(),
                                .lda = 32,
                                .b = projection.targetProj.data(),
                                .ldb = 32,
                                .c = result.data(),
                                .ldc = embeddingDim});
    return result;
}

// Only the prompt values are written; promptLength and cacheSnapshot are not stored, and loading
// derives the frame count from the file size.
void saveVoice(platform::files::FileSystem& files, const PocketTtsVoiceData& voice, const std::filesystem::path& path) {
    std::vector<std::byte> bytes(voice.audioPrompt.size() * 4);
    for (std::size_t index = 0; index < voice.audioPrompt.size(); ++index) {
        const auto bits = std::bit_cast<std::uint32_t>(voice.audioPrompt[index]);
        // Shifting takes the low byte first whatever the host's byte order: 1.0f, bits 0x3F800000,
        // is written as 00 00 80 3F.
        for (std::size_t byte = 0; byte < 4; ++byte)
            bytes[4 * index + byte] = static_cast<std::byte>(bits >> (8 * byte));
    }
    platform::files::writeAtomically(files, path, bytes);
    logger().info("Saved voice to " + path.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData loadVoice(platform::files::FileSystem& files, const std::filesystem::path& path) {
    return voiceFromBytes(platform::files::readAll(files, path), path.filename().string());
}

PocketTtsVoiceData voiceFromBytes(std::span<const std::uint8_t> bytes, const std::string& fileName) {
    const std::size_t floats = bytes.size() / 4;
    // The explicit minimum is needed because zero floats would pass the remainder test. A file of
    // 4099 bytes gives 1024 floats and one frame; 5000 bytes gives 1250 floats, remainder 226, and
    // is refused.
    if (bytes.size() < 4 || floats % embeddingDim != 0) {
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(bytes.size()) +
                                               " bytes (not divisible by embedding dim 1024)");
    }
    const std::size_t frames = floats / embeddingDim;
    // The limit equals the most frames one encoder window can yield, 240000 / 1920 = 125, and is
    // tested before the values are decoded.
    if (frames > static_cast<std::size_t>(maxVoiceFrames)) {
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max 125)");
    }
    auto values = platform::littleEndian::f32Array(bytes, 0, floats);
    logger().info("Loaded voice from " + fileName + ": " + std::to_string(frames) + " frames (" +
                  std::to_string(bytes.size() / 1024) + " KB)");
    return {std::move(values), static_cast<int>(frames), std::nullopt};
}

} // namespace norvox::PocketTtsVoiceCloner
