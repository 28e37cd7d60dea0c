#pragma once

#include "tests/support/MilSpeakerCacheEncoder.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// The streaming Sortformer model of the default configuration as the hub's ML Program bundle,
// "v3/fp16/Sortformer_v2.1.mlmodelc", with the real contract and its export geometry in the
// metadata, and the same network in plain double loops (SpeakerCacheEncoder):
//   chunk fp32 [1, 112, 128], chunk_lengths int32 [1], spkcache fp32 [1, 188, 512],
//   spkcache_lengths int32 [1], fifo fp32 [1, 40, 512], fifo_lengths int32 [1]
//   -> speaker_preds fp32 [1, 242, 4], chunk_pre_encoder_embs fp32 [1, 14, 512],
//      chunk_pre_encoder_lengths int32 [1]
namespace testsupport::sortformer {

class SortformerMilNetwork {
public:
    SortformerMilNetwork();

    // Writes the bundle under `folder` at its hub path.
    void write(const std::filesystem::path& folder) const;

    struct Chunk {
        std::vector<float> features;   // frame-major mel frames, 128 values each
        std::int64_t length = 0;       // valid mel frames
        std::int64_t leftContext = 0;  // encoder frames of left context
        std::int64_t rightContext = 0; // encoder frames of right context
    };
    // The probabilities whole-input diarization keeps of chunks run one after another: every
    // chunk's core frames, then the last chunk's right context. The FIFO takes each core; its
    // overflow moves to the speaker cache (which must stay within its 188 frames: no compression).
    std::vector<double> diarize(const std::vector<Chunk>& chunks) const;

private:
    mil::SpeakerCacheEncoder encoder_;
};

} // namespace testsupport::sortformer
