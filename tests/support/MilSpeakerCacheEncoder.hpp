#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport::mil {

// The network of the streaming speaker-cache diarizers' tests (Sortformer, Nemotron 3), as MIL
// and in plain loops, over the inputs they share: "chunk" [1, melFrames, 128] with
// "chunk_lengths", "spkcache" [1, cacheFrames, 512] with "spkcache_lengths" and "fifo"
// [1, fifoFrames, 512] with "fifo_lengths". Each encoder frame is the mean of its 8 mel frames
// through a dense layer and a layer norm (the pre-encoder embedding); the valid speaker-cache,
// FIFO and chunk frames attend to one another; a sigmoid of a dense layer gives the speaker
// probabilities of each frame (and, with `upsample`, as many rows again per frame at the finer
// resolution), written for the valid cache frames, then the valid FIFO frames, then the chunk's.
class SpeakerCacheEncoder {
public:
    struct Geometry {
        std::int64_t melFrames, cacheFrames, fifoFrames, speakers;
        std::int64_t upsample = 0; // finer rows per frame; 0: none
    };
    static constexpr std::int64_t width = 512;

    SpeakerCacheEncoder(Geometry geometry, std::uint64_t seed);

    // Variables the statements give (unnamed: the caller names the outputs).
    struct Written {
        std::string predictions; // [1, rows, speakers]
        std::string finer;       // [1, rows × upsample, speakers], with `upsample`
        std::string embeddings;  // [1, chunk frames, 512]
        std::string validFrames; // int32 [1]: ⌈chunk_lengths / 8⌉
    };
    Written write(MilWriter& mil) const;

    struct Applied {
        Matrix embeddings;  // chunk frames × 512
        Matrix predictions; // (cache + FIFO + valid chunk frames) × speakers, in the written order
        Matrix finer;       // the same with `upsample` rows per frame
        std::int64_t validFrames = 0;
    };
    // One call: `chunk` frame-major with `length` valid mel frames; the valid cache and FIFO rows.
    Applied apply(const std::vector<float>& chunk, std::int64_t length, const Matrix& cache, const Matrix& fifo) const;

    // The reference of a speaker-cache update short of any compression: the chunk's core rows
    // [first, first + count) of `embeddings` join the FIFO, then its first `moved(FIFO rows)` rows
    // move to the end of the cache, which must stay within `capacity` rows (std::logic_error
    // otherwise: the recording is too long for the test).
    static void update(Matrix& cache, Matrix& fifo, const Matrix& embeddings, std::int64_t first, std::int64_t count,
                       std::int64_t capacity, const std::function<std::int64_t(std::int64_t)>& moved);

    std::int64_t rows() const { return geometry_.cacheFrames + geometry_.fifoFrames + geometry_.melFrames / 8; }

private:
    Geometry geometry_;
    Dense preEncoder_;
    LayerNorm preEncoderNorm_;
    SelfAttention attention_;
    Dense speakers_, finer_;
};

} // namespace testsupport::mil
