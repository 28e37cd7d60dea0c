#pragma once

#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Tokenizer.hpp"
#include "platform/audio/PCMBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// Routines the streaming engines share. Stateless; they run on the caller's thread and touch
// only what they are given.
struct StreamingAsrUtils {
    StreamingAsrUtils() = delete;

    // Decodes one chunk of exactly the chunk length; may throw.
    using ChunkDecoder = std::function<void(std::span<const float> chunk)>;

    // Converts `buffer` to the converter's target format (16 kHz mono float for the engines) and
    // appends the samples. A conversion failure is thrown and leaves `audioBuffer` as it was.
    static void appendAudio(const platform::audio::PCMBuffer& buffer, const AudioConverter& converter,
                            std::vector<float>& audioBuffer);

    // Empties both lists and sets the count to 0.
    static void resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds,
                                 std::int64_t& processedChunks);

    // Flushes the pending audio: while any is left, the window at its front (zero-padded to
    // `chunkSamples` when shorter) is decoded and `shiftSamples` samples (all, when fewer
    // remain) are removed. With the default shift the windows are consecutive and only the last
    // is padded: 3000 samples at 2560 decode 2560, then 440 and 2120 zeros. An engine whose
    // windows overlap passes its shift, so every sample starts inside some window's shift. An
    // error from `decodeChunk` propagates; the chunks decoded before it are removed, the failed
    // one stays at the front (padded when it was the last). Returns whether it decoded a chunk.
    // `chunkSamples` must be positive, `shiftSamples` positive and at most `chunkSamples`
    // (std::invalid_argument otherwise).
    static bool processRemainingAudio(std::vector<float>& audioBuffer, std::size_t chunkSamples,
                                      const ChunkDecoder& decodeChunk);
    static bool processRemainingAudio(std::vector<float>& audioBuffer, std::size_t chunkSamples,
                                      std::size_t shiftSamples, const ChunkDecoder& decodeChunk);

    // The transcript of the ids: their pieces (unknown ids skipped) joined, every U+2581 a blank,
    // blanks and tabs trimmed from both ends.
    static std::string decodeTokens(std::span<const int> ids, const Tokenizer& tokenizer);
    // The piece with every U+2581 turned into a blank, nothing trimmed.
    static std::string pieceText(std::string piece);
};

} // namespace norvox
