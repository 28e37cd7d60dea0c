#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// An LS-EEND model as the hub's ML Program bundle (the default variant and step,
// "optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc"), with the real contract: its geometry as
// the "config" JSON of its metadata (8 kHz, 23 mel bands every 80 samples, chunks of 10 frames of
// 0.1 s, 4 speakers; 32 units in 2 heads, 2 encoder and 1 decoder layers, a convolution cache of 5
// and a delay of 2), "features" fp32 [1, 105, 23], "valid_mask" fp32 [10] and the six states in,
// "probs" fp32 [1, 10, 4] and the six "…_new" states out; and the same network in plain double
// loops. Every state carries the stream: the CNN window and the encoder's convolution caches hold
// the last frames, the key-value states sum kᵀv over the valid frames and the scales count them.
namespace testsupport::lseend {

class LSEENDMilNetwork {
public:
    static constexpr std::int64_t melFrames = 105;
    static constexpr std::int64_t mels = 23;
    static constexpr std::int64_t chunk = 10;

    LSEENDMilNetwork();

    // Writes the bundle under `folder` at its hub path.
    void write(const std::filesystem::path& folder) const;

    struct Chunk {
        std::vector<double> features; // melFrames × mels
        std::vector<double> mask;     // chunk values
        std::int64_t warmupFrames = 0;
    };
    // The probabilities of chunks run one after another from a fresh state: per chunk the frames
    // after its warm-up, four per frame.
    std::vector<double> diarize(const std::vector<Chunk>& chunks) const;

private:
    struct Layer {
        std::vector<double> query, key, value;
        mil::LayerNorm norm;
    };

    std::vector<double> frameWeight_, frameBias_, windowWeight_, windowBias_;
    mil::LayerNorm frameNorm_;
    std::vector<Layer> layers_;
    std::vector<double> speakerGains_, attractors_;
};

} // namespace testsupport::lseend
