#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// The eight default StyleTTS2 stage models as the hub's "StyleTTS-2-coreml/iteration_3/compiled"
// holds them, compiled ML Program bundles with the stages' tensor names and types (all fp32),
// and the same networks with the synthesizer's glue in plain double loops. N tokens (flexible),
// T = 57 token slots of the default BERT and sampler, F frames (flexible), M mel frames:
//   text_encoder_fp16             tokens int32 [1, N], input_lengths int32 [1], text_mask [1, N]
//                                 -> t_en [1, 4, N]
//   bert_fp16                     tokens, attention_mask int32 [1, T] -> bert_dur [1, T, 6], d_en [1, 5, T]
//   ref_encoder_fp16              mel [1, 1, 80, M] -> ref_s [1, 256]
//   fused_diffusion_sampler_fp16  noise_init [1, 1, 256], noises_aux [4, 1, 1, 256],
//                                 embedding [1, T, 6], features [1, 256] -> s_pred [1, 256]
//   duration_predictor_fp16       d_en [1, 5, N], s [1, 128], text_mask [1, N]
//                                 -> d [1, N, 3], logits [1, N, 4]
//   fused_f0n_har_source          en [1, 3, F], s [1, 128] -> F0_pred, N_pred [1, F], har_source [1, 1, F]
//   decoder_pre_fp16              asr [1, 4, F], f0_pred, n_pred [1, F], ref [1, 128] -> x_pre [1, 512, 2F]
//   decoder_upsample_fp16         x_pre [1, 512, 2F], ref [1, 128], har_source [1, 1, F] -> audio [1, 16 F]
namespace testsupport::styletts2 {

class StyleTTS2MilNetwork {
public:
    StyleTTS2MilNetwork();

    // Writes the eight bundles into `folder` (the repository's "iteration_3/compiled").
    void write(const std::filesystem::path& folder) const;

    struct Inputs {
        std::vector<std::int32_t> tokens;
        std::vector<float> mel; // 80 bins × frames, bin-major
        std::int64_t melFrames = 0;
        double alpha = 0, beta = 0;
        std::vector<float> noise; // 256 values of noise_init, then 1024 of noises_aux
    };
    struct Speech {
        std::vector<std::int64_t> durations;
        std::vector<double> audio; // the tail trimmed
        double smallestMargin = 0; // the least distance of a duration sum from a rounding boundary
    };
    Speech speak(const Inputs& inputs) const;

private:
    std::vector<double> textTable_, bertTable_;
    mil::Dense text_, bert_, dEn_, reference_, embedding_, durationStyle_, prosody_, logits_, pitch_, pitchStyle_, pre_,
        preStyle_, decoder_, decoderStyle_;
    mil::LayerNorm melNorm_;
};

} // namespace testsupport::styletts2
