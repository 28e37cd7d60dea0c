#pragma once

#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace norvox {

// The array work of the streaming engines (the cache-aware Nemotron ones and the unified ones): the mel cache put in
// front of a chunk's spectrogram, the cache cut from its end, one encoder frame or decoder step as a model input, and
// the best score of a joint output. Sources are rank-3 arrays [1, rows, columns] (the batch index is always 0) of
// float32 or float16, read through their own strides, so transposed or sliced model outputs need no copy first; results
// are new, contiguous float32 arrays. A source of another rank or element type, or one too small for what is asked, is
// refused with ASRError::processingFailed naming the feature: nothing is read past an array. Stateless; safe from any
// thread on arrays no one writes meanwhile.
struct StreamingArrayRoutines {
    StreamingArrayRoutines() = delete;

    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    // [1, F_mel, totalMelFrames], zero-filled; the cache's C columns at 0..C-1 (when there is a
    // cache), then min(totalMelFrames - preEncodeCache, F) chunk frames from column preEncodeCache.
    // F_mel is the chunk's row count; a cache must have the same rows and at most preEncodeCache
    // columns.
    static Array prependMelCache(const platform::coreml::MLMultiArray* melCache,
                                 const platform::coreml::MLMultiArray& chunkMel, std::int64_t preEncodeCache,
                                 std::int64_t totalMelFrames);
    // [1, F_mel, C] with C = min(F, preEncodeCache): the last C frames of the chunk's F.
    static Array extractMelCache(const platform::coreml::MLMultiArray& chunkMel, std::int64_t preEncodeCache);
    // [1, D, 1]: column `timeIndex` of a [1, D, T] source ("encoded" frames, "decoder_out" steps).
    static Array extractColumn(const platform::coreml::MLMultiArray& source, std::int64_t timeIndex,
                               std::string_view name);
    // Index of the largest element in memory order (lowest index on ties), over every element of
    // a float32 or float16 array of any rank; `scratch` holds converted values between calls.
    static std::int64_t argmax(const platform::coreml::MLMultiArray& logits, std::vector<float>& scratch);
    // Refuses a source that is not rank 3 with a batch and of float32 or float16.
    static void checkPlane(const platform::coreml::MLMultiArray& source, std::string_view name);
};

} // namespace norvox
