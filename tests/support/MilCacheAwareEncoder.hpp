#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The cache-aware streaming encoder of the Nemotron engines as an ML Program with their feature
// names, and the same network in plain double loops. Geometry: 16 mel bands, 32 chunk mel frames
// behind 9 cached ones (41 read), four 16-wide frames of 8 mel frames each, a channel cache of 3
// frames [1, 1, 3, 16] and a time cache of 2 [1, 1, 16, 2].
//   mel fp32 [1, 16, 41], mel_length int32 [1], cache_len int32 [1], (prompt_id int32 [1]) and
//   the caches, as inputs cache_channel and cache_time (fp32) or as the states
//   cache_channel_state and cache_time_state (fp16) -> encoded fp16 [1, 16, 4]:
//   the means of the chunk's 8-frame groups and of the cached columns, each layer-normed over
//   the bands, through dense layers, plus
//   the mean of the time cache (and the prompt's embedding), layer-normed; then attention of these
//   frames over the cached frames (the first cache_len of them valid) and themselves, with a
//   residual layer norm. The next channel cache is the last 3 frames before the attention
//   (cache_channel_out), the next time cache the last 2 of them channel-major (cache_time_out),
//   cache_len_out min(cache_len + 4, 3).
namespace testsupport::mil {

struct CacheAwareEncoderOptions {
    int prompts = 0;       // prompt ids the "prompt_id" input takes; 0: no such input
    bool stateful = false; // the caches in states instead of inputs and outputs
};

class CacheAwareEncoder {
public:
    static constexpr std::int64_t bands = 16;
    static constexpr std::int64_t chunkFrames = 32;
    static constexpr std::int64_t cached = 9;
    static constexpr std::int64_t melColumns = 41;
    static constexpr std::int64_t frames = 4;
    static constexpr std::int64_t width = 16;
    static constexpr std::int64_t channelFrames = 3;
    static constexpr std::int64_t timeFrames = 2;

    using Options = CacheAwareEncoderOptions;
    explicit CacheAwareEncoder(std::uint64_t seed, Options options = {});

    // Writes folder/<name>.mlmodelc.
    void write(const std::filesystem::path& folder, const std::string& name) const;

    // What the encoder carries from chunk to chunk.
    struct Caches {
        Matrix mel; // the last chunk's last columns, band-major (none after a reset)
        std::int64_t melColumns = 0;
        Matrix channel = Matrix(static_cast<std::size_t>(channelFrames * width), 0.0);
        Matrix time = Matrix(static_cast<std::size_t>(width * timeFrames), 0.0);
        std::int64_t length = 1;
    };
    // The encoded frames (frame-major) of one chunk's band-major mel of `melFrames` columns,
    // advancing `caches`.
    Matrix encode(const std::vector<float>& mel, std::int64_t melFrames, Caches& caches, int promptId = 0) const;

private:
    Options options_;
    LayerNorm melNorm_;
    Dense chunkProjection_, cacheProjection_;
    std::vector<double> promptEmbedding_;
    LayerNorm inputNorm_;
    Dense query_, key_;
    LayerNorm outputNorm_;
};

} // namespace testsupport::mil
