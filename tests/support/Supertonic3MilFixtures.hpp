#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

// The Supertonic-3 repository "Norvale/supertonic-3-coreml" as the hub holds it for the default
// vector estimator (Neural Engine buckets, int4): compiled ML Program bundles with the engine's
// tensor names and types (all fp32), "tts.json" (44.1 kHz, 3072 samples a latent frame, 144
// latent channels) and "unicode_indexer.json"; and the same networks in plain double loops.
// L latent frames (flexible for the vocoder), Lp the bucket (128, 256 or 512):
//   DurationPredictor  text_ids int32 [1, 128], text_mask [1, 1, 128], style_dp [1, 8, 16] -> duration [1]
//   TextEncoder        text_ids, text_mask, style_ttl [1, 50, 256] -> text_emb [1, 128, 8]
//   VectorEstimatorVariants/VectorEstimator_L<Lp>_int4
//                      noisy_latent [1, 144, Lp], text_emb, style_ttl, latent_mask [1, 1, Lp], text_mask,
//                      current_step [1], total_step [1] -> denoised_latent [1, 144, Lp]
//   Vocoder            latent [1, 144, L] -> wav [1, 3072 L]
namespace testsupport::supertonic3 {

class Supertonic3MilNetwork {
public:
    Supertonic3MilNetwork();

    // Writes the repository into `folder`.
    void write(const std::filesystem::path& folder) const;
    // The indexer the repository holds: scalar i has id i mod 97 + 1, for the first 400 scalars.
    static std::vector<std::int64_t> indexer();

    struct Chunk {
        std::vector<std::int64_t> ids; // 128 ids of the encoded chunk
        std::vector<float> mask;       // 128 values
        std::vector<float> styleTtl;   // 50 × 256
        std::vector<float> styleDp;    // 8 × 16
        int steps = 0;
        double speed = 1;
        std::function<float()> uniforms; // the random source, called as the engine calls it
    };
    struct Speech {
        double duration = 0; // seconds, after the speed
        std::vector<double> audio;
    };
    Speech speak(const Chunk& chunk) const;

private:
    std::vector<double> durationTable_, textTable_;
    mil::Dense durationStyle_, durationOut_, textStyle_, mix_, textTerm_, vocoder_;
};

} // namespace testsupport::supertonic3
