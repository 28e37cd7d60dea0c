#pragma once

#include "tests/support/MilSpeakerCacheEncoder.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// The Nemotron 3 diarization model of the "fast" preset as the hub's ML Program bundle,
// "monolithic/v2/Nemotron3Diarizer_fast.mlmodelc", beside its learned silence embedding
// "learnable_sil_emb.bin", with the real monolithic contract, and the same network in plain double
// loops (SpeakerCacheEncoder):
//   chunk fp32 [1, 104, 128], chunk_lengths int32 [1], spkcache fp32 [1, 264, 512],
//   spkcache_lengths int32 [1], fifo fp32 [1, 40, 512], fifo_lengths int32 [1]
//   -> speaker_preds fp32 [1, 317, 8], speaker_preds_10ms fp16 [1, 2536, 8] (eight 10 ms rows per
//      frame), chunk_pre_encode_embs fp32 [1, 13, 512]
namespace testsupport::nemotron3 {

class Nemotron3MilNetwork {
public:
    Nemotron3MilNetwork();

    // Writes the bundle and the silence embedding under `folder` as the repository holds them.
    void write(const std::filesystem::path& folder) const;

    struct Chunk {
        std::vector<float> features;                  // frame-major mel frames, 128 values each
        std::int64_t length = 0;                      // valid mel frames
        std::int64_t leftOffset = 0, rightOffset = 0; // mel frames of context
    };
    // The 10 ms probabilities of chunks run one after another: every chunk's valid core. The FIFO
    // takes each core; its overflow moves to the speaker cache (which must stay within its 264
    // frames: no compression).
    std::vector<double> diarize(const std::vector<Chunk>& chunks) const;

private:
    mil::SpeakerCacheEncoder encoder_;
};

} // namespace testsupport::nemotron3
