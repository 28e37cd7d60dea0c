/*
 * Parses the energy-gate settings and moves mel frames and single decode steps between model
 * arrays. The mel pair works across chunks: extractMelCachePure takes the tail of one chunk, and
 * prependMelCachePure puts it in front of the next to form the fixed-size encoder input. The step
 * routines cut one frame out of an encoder or decoder output, either into a reusable buffer or
 * into a new array. Sources are read through FloatArrayView with their own strides, while the
 * arrays created here are contiguous float32, so rows can be addressed by plain multiplication.
 * The Pure, fill, extract-step and slice routines use only their arguments and need no lock.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Streaming/FloatArrayView.hpp"
#include "Norvox/Streaming/ProcessSetting.hpp"
#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"
#include "platform/core/Environment.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace norvox {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// A function-local static, so the setting is built on first use with thread-safe initialisation
// and is shared by every manager in the process.
ProcessSetting<float>& rmsThresholdSetting() {
    static ProcessSetting<float> setting([] {
        return StreamingNemotronMultilingualAsrManager::parseVadRmsThreshold(
            platform::Environment::get("NORVOX_VAD_RMS_THRESHOLD"));
    });
    return setting;
}

ProcessSetting<std::int64_t>& hangoverSetting() {
    static ProcessSetting<std::int64_t> setting([] {
        return StreamingNemotronMultilingualAsrManager::parseVadHangoverChunks(
            platform::Environment::get("NORVOX_VAD_HANGOVER_CHUNKS"));
    });
    return setting;
}

// A new contiguous float32 array [1, rows, columns].
std::shared_ptr<MLMultiArray> floatArray(std::int64_t rows, std::int64_t columns) {
    return std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, rows, columns}, MLMultiArrayDataType::float32);
}

// Does not check the element type. Callers pass an array made as float32 here or one that
// stepStorage has just checked.
float* floats(MLMultiArray& array) { return static_cast<float*>(array.dataPointer()); }

// A chunk mel with at least `melFeatures` bands.
FloatArrayView melView(const MLMultiArray& mel, const char* name, std::int64_t melFeatures) {
    // Extra bands are accepted, and the copy loops stop at melFeatures; too few would make those
    // loops read outside the band axis, so they are refused here.
    FloatArrayView view(mel, name, 3);
    if (view.dimension(1) < melFeatures) {
        throw ASRError::processingFailed("\"" + view.name() + "\" has " + std::to_string(view.dimension(1)) +
                                         " mel bins, expected " + std::to_string(melFeatures));
    }
    return view;
}

// A step buffer: contiguous float32 storage for at least `needed` values.
float* stepStorage(MLMultiArray& step, std::int64_t needed, const char* source) {
    // The callers write `needed` consecutive floats forward from the data pointer. That is why the
    // logical count and the storage span must both be large enough, and why a negative stride is
    // refused.
    if (step.dataType() != MLMultiArrayDataType::float32 || step.hasNegativeStride() || step.count() < needed ||
        step.storageSpan() < needed) {
        throw ASRError::processingFailed(std::string("The step buffer for \"") + source + "\" cannot hold " +
                                         std::to_string(needed) + " float32 values");
    }
    return floats(step);
}

// The text without one leading "+" (which from_chars does not take, unlike a "-"); a sign
// followed by another sign stays, so that it fails to parse.
std::string_view withoutPlusSign(std::string_view text) {
    // "+0.5" becomes "0.5", while "+-5" stays whole, since stripping it would let it parse as -5.
    // A lone "+" also stays and then fails to parse.
    if (text.size() >= 2 && text[0] == '+' && text[1] != '+' && text[1] != '-') text.remove_prefix(1);
    return text;
}

} // namespace

// Gives 0, which means the gate is off, for anything but a complete number strictly between 0 and
// 1. "+0.02" gives 0.02, while "0.5x", "1" and "-0.1" give 0.
float StreamingNemotronMultilingualAsrManager::parseVadRmsThreshold(const std::optional<std::string>& value) {
    if (!value || value->empty()) return 0;
    std::string_view text(*value);
    // front() relies on the empty text having been turned away above.
    if (std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos) return 0;
    text = withoutPlusSign(text);
    float number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // pointer has to be compared to catch trailing text.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    // A parsed "nan" fails both comparisons and "inf" fails the second, so both end as 0 too.
    return number > 0 && number < 1 ? number : 0;
}

// Accepts whole numbers from 1 up. "+4" gives 4, whereas "0", "-3", "1.5" (parsing stops at the
// point) and a number too large for 64 bits give the fallback of 2.
std::int64_t StreamingNemotronMultilingualAsrManager::parseVadHangoverChunks(const std::optional<std::string>& value) {
    constexpr std::int64_t fallback = 2;
    if (!value || value->empty()) return fallback;
    const auto text = withoutPlusSign(*value);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return fallback;
    return number >= 1 ? number : fallback;
}

float StreamingNemotronMultilingualAsrManager::vadRmsThreshold() { return rmsThresholdSetting().value(); }

std::int64_t StreamingNemotronMultilingualAsrManager::vadHangoverChunks() { return hangoverSetting().value(); }

// Affects the whole process, not one manager, because the settings are statics.
void StreamingNemotronMultilingualAsrManager::resetProcessSettings() {
    rmsThresholdSetting().reset();
    hangoverSetting().reset();
    resetRescueSettings();
    resetBiasLogSetting();
}

// Builds one encoder input in a new array: cached frames first, then the chunk from frame
// preEncodeCache on. With totalMelFrames 65, preEncodeCache 9, a 9-frame cache and a 40-frame
// chunk, the cache fills frames 0 to 8, the chunk 9 to 48, and 49 to 64 stay zero. A null cache
// leaves the front at zero.
StreamingNemotronMultilingualAsrManager::Array
StreamingNemotronMultilingualAsrManager::prependMelCachePure(const Array& melCache, const MLMultiArray& chunkMel,
                                                             std::int64_t totalMelFrames, std::int64_t melFeatures,
                                                             std::int64_t preEncodeCache) {
    // Keeps the frame count for the chunk from going negative further down, and the chunk's start
    // inside the row.
    if (preEncodeCache < 0 || totalMelFrames < preEncodeCache) {
        throw ASRError::processingFailed("total_mel_frames " + std::to_string(totalMelFrames) +
                                         " is below pre_encode_cache " + std::to_string(preEncodeCache));
    }
    const auto chunk = melView(chunkMel, "mel", melFeatures);
    auto output = floatArray(melFeatures, totalMelFrames); // zero-filled
    auto* out = floats(*output);
    if (melCache) {
        const auto cache = melView(*melCache, "mel_cache", melFeatures);
        // The cache never reaches past the frames in front of the chunk.
        const auto k = std::min(cache.dimension(2), preEncodeCache);
        // Each band is one strided copy: source start, source step, frame count, destination.
        // Output rows are totalMelFrames long, so band f starts at f * totalMelFrames.
        for (std::int64_t f = 0; f < melFeatures; ++f)
            cache.copy(f * cache.stride(1), cache.stride(2), k, out + f * totalMelFrames);
    }
    // Chunk frames that do not fit behind the cache area are dropped; a shorter chunk leaves zeros
    // at the end.
    const auto m = std::min(totalMelFrames - preEncodeCache, chunk.dimension(2));
    for (std::int64_t f = 0; f < melFeatures; ++f)
        chunk.copy(f * chunk.stride(1), chunk.stride(2), m, out + f * totalMelFrames + preEncodeCache);
    return output;
}

// Copies the last frames of a chunk into a new array. From 56 frames with preEncodeCache 9 it
// takes frames 47 to 55.
StreamingNemotronMultilingualAsrManager::Array
StreamingNemotronMultilingualAsrManager::extractMelCachePure(const MLMultiArray& chunkMel, std::int64_t melFeatures,
                                                             std::int64_t preEncodeCache) {
    const auto chunk = melView(chunkMel, "mel", melFeatures);
    const auto frames = chunk.dimension(2);
    // A chunk shorter than the cache yields only the frames it has, so 5 frames with a cache of 9
    // give 5. This also keeps frames - k below from going negative.
    const auto k = std::clamp<std::int64_t>(preEncodeCache, 0, frames);
    auto output = floatArray(melFeatures, k);
    auto* out = floats(*output);
    for (std::int64_t f = 0; f < melFeatures; ++f)
        chunk.copy(f * chunk.stride(1) + (frames - k) * chunk.stride(2), chunk.stride(2), k, out + f * k);
    return output;
}

StreamingNemotronMultilingualAsrManager::Array
StreamingNemotronMultilingualAsrManager::prependMelCache(const MLMultiArray& chunkMel) const {
    const std::lock_guard lock(mutex_);
    return prependMelCachePure(stream_.melCache, chunkMel, config_->totalMelFrames, config_->melFeatures,
                               config_->preEncodeCache);
}

// Returns the new cache without storing it; stream_.melCache changes only where a caller assigns
// it.
StreamingNemotronMultilingualAsrManager::Array
StreamingNemotronMultilingualAsrManager::extractMelCache(const MLMultiArray& chunkMel) const {
    const std::lock_guard lock(mutex_);
    return extractMelCachePure(chunkMel, config_->melFeatures, config_->preEncodeCache);
}

// Gathers one frame across the channel axis: in [1, D, N] the values of frame t start at t *
// stride(2) and lie stride(1) apart. The buffer may be larger than D, in which case the values
// behind the frame keep their old content.
void StreamingNemotronMultilingualAsrManager::fillEncoderStep(MLMultiArray& step, const MLMultiArray& encoded,
                                                              std::int64_t timeIndex) {
    const FloatArrayView view(encoded, "encoded", 3);
    // Checked before the index goes into a pointer offset, which would otherwise read outside the
    // array.
    view.requireIndex(2, timeIndex, "Frame");
    const auto channels = view.dimension(1);
    view.copy(timeIndex * view.stride(2), view.stride(1), channels, stepStorage(step, channels, "encoded"));
}

// Allocating variant of fillEncoderStep. The new array takes its size from the source, so the
// storage check passes.
StreamingNemotronMultilingualAsrManager::Array
StreamingNemotronMultilingualAsrManager::extractEncoderStep(const MLMultiArray& encoded, std::int64_t timeIndex) {
    const FloatArrayView view(encoded, "encoded", 3);
    auto step = floatArray(view.dimension(1), 1);
    fillEncoderStep(*step, encoded, timeIndex);
    return step;
}

// The axes differ from fillEncoderStep: here time is axis 1 and the projected width is axis 2, so
// the two strides change places.
void StreamingNemotronMultilingualAsrManager::fillEncoderProjStep(MLMultiArray& step, const MLMultiArray& encoderProj,
                                                                  std::int64_t timeIndex) {
    const FloatArrayView view(encoderProj, "encoder_proj", 3);
    view.requireIndex(1, timeIndex, "Frame");
    const auto width = view.dimension(2);
    view.copy(timeIndex * view.stride(1), view.stride(2), width, stepStorage(step, width, "encoder_proj"));
}

StreamingNemotronMultilingualAsrManager::Array
StreamingNemotronMultilingualAsrManager::extractEncoderProjStep(const MLMultiArray& encoderProj,
                                                                std::int64_t timeIndex) {
    const FloatArrayView view(encoderProj, "encoder_proj", 3);
    auto step =
        std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 1, view.dimension(2)}, MLMultiArrayDataType::float32);
    fillEncoderProjStep(*step, encoderProj, timeIndex);
    return step;
}

// Takes step 0 of axis 2 across the channels, which is why the source offset is simply 0.
StreamingNemotronMultilingualAsrManager::Array
StreamingNemotronMultilingualAsrManager::sliceDecoderOutput(const MLMultiArray& decoderOut) {
    const FloatArrayView view(decoderOut, "decoder_out", 3);
    // Refuses an output whose step axis is empty before step 0 is read.
    view.requireIndex(2, 0, "Step");
    const auto channels = view.dimension(1);
    auto slice = floatArray(channels, 1);
    view.copy(0, view.stride(1), channels, floats(*slice));
    return slice;
}

} // namespace norvox
