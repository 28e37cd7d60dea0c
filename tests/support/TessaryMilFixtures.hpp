#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// The Tessary micro models as the hub's "micro" folder of "Norvale/tessary-v2-coreml" holds
// them, compiled ML Program bundles with the engine's tensor names and types, and the same
// networks in plain double loops (C = 192 latent channels, 256 samples a frame):
//   encoder.mlmodelc         tokens int32 [1, 512], x_mask fp32 [1, 1, 512]
//                            -> m_p, logs_p fp16 [1, C, 512], logw fp16 [1, 1, 512]
//   synthesizer_f<N>.mlmodelc, N of the eight frame buckets
//                            z_p fp32 [1, C, N], y_mask fp32 [1, 1, N] -> audio fp32 [1, 256 N]
// The encoder computes in half precision, the synthesizers in single precision.
namespace testsupport::tessary {

class TessaryMilNetwork {
public:
    static constexpr int channels = 192;

    TessaryMilNetwork();

    // Writes folder/micro with the encoder and the eight bucket synthesizers.
    void write(const std::filesystem::path& repository) const;

    struct Speech {
        std::vector<std::int64_t> durations; // frames per token
        std::vector<double> audio;           // trimmed to the frames, faded at both ends
        double smallestMargin = 0;           // the least distance of a scaled duration from a whole frame
    };
    // One chunk of token ids, its latent frames drawn from the seeded noise as the engine draws them.
    Speech speak(const std::vector<std::int32_t>& tokens, double noiseScale, double speed, std::uint64_t seed) const;

private:
    std::vector<double> embeddings_;
    mil::Dense encoder_, priors_, durations_, frames_, samples_;
};

} // namespace testsupport::tessary
