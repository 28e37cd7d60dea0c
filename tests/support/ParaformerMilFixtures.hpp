#pragma once

#include "Norvox/ASR/Offline/ParaformerPrecision.hpp"
#include "tests/support/MilWaveformFeatures.hpp"

#include <filesystem>
#include <vector>

// The Paraformer model set as ML Program bundles with the hub's file names and the real
// contracts, and the same networks in plain double loops:
//   ParaformerPreprocessor  waveform fp32 [1, N] -> features fp32 [1, T, 560] (WaveformFeatures)
//   ParaformerEncoder       speech fp32 [1, B, 560], speech_lengths int32 [1] -> enc_out fp16
//                           [1, B, 512] (dense, GELU, dense, layer norm; zero after the valid frames)
//   ParaformerCifAlphas     enc_out -> alphas fp32 [1, B] (a sigmoid of one dense output per frame)
//   ParaformerDecoder       enc fp32 [1, 512, 512], elen int32 [1], ac fp32 [1, 128, 512], tn int32
//                           [1] -> logits fp32 [1, 128, 64]: attention of the normed embeddings over
//                           the valid encoder frames (queries, keys and values projected to 64
//                           values, with biases), then self-attention over the valid embeddings
// and "vocab.json" as an array: "<blank>", "<s>", "</s>", then "▁w<id>".
namespace testsupport::paraformer {

class ParaformerMilNetworks {
public:
    static constexpr int vocabulary = 64;

    ParaformerMilNetworks();

    // Writes the precision's five files into `folder`.
    void write(const std::filesystem::path& folder, norvox::ParaformerPrecision precision) const;

    struct Decoded {
        std::vector<int> tokens;       // the decoder's choice per embedding
        double smallestMargin = 0;     // between the chosen and the runner-up logit, over all tokens
        double smallestFireMargin = 0; // between the running weight and 1.0, over all frames and the tail
    };
    // The recognizer's pass over at most 512 feature frames of `samples` (unscaled).
    Decoded decode(const std::vector<float>& samples) const;

private:
    mil::Matrix encode(const mil::Matrix& features) const;

    mil::WaveformFeatures features_;
    mil::Dense encoderIn_, encoderOut_;
    mil::LayerNorm encoderNorm_;
    mil::Dense alpha_;
    mil::LayerNorm queryNorm_;
    mil::Dense query_, key_, value_, out_;
    mil::LayerNorm crossNorm_, selfNorm_;
    mil::Dense projection_;
};

} // namespace testsupport::paraformer
