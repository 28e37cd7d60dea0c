#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// The Cohere encoder and v2 cache-external decoder as ML Program bundles with the real
// contracts, and the same networks in plain double loops:
//   cohere_encoder  input_features fp32 [1, 128, 3500], feature_length int32 [1] -> hidden_states
//                   fp16 [1, 438, 1280] (strided conv, tanh-approximated GELU, dense, layer
//                   norm; zero after ⌈feature_length / 8⌉ frames)
//   cohere_decoder_cache_external_v2
//                   input_id, position_id int32 [1, 1], encoder_hidden_states fp16 [1, 438, 1280],
//                   cross_attention_mask, attention_mask fp16 [1, 1, 1, 438] and [1, 1, 1, 108],
//                   k_cache_0 … v_cache_7 fp16 [1, 8, 108, 128] -> logits fp16 [1, 1, 16384] and
//                   k_cache_0_out … v_cache_7_out: the embedding of the id mod 64 and of the
//                   position; per layer the step's key and value written into the caches at the
//                   position (slice_update) and eight heads of masked self-attention over them,
//                   added to the stream and normed; then eight
//                   heads of masked cross-attention over the encoder frames (keys from the first
//                   1024 values of a frame, values from the last 1024); 64 scores, the rest −10⁴
// and "vocab.json" with "▁w<id>" for the 64 ids.
namespace testsupport::cohere {

class CohereMilNetworks {
public:
    static constexpr int vocabulary = 64;

    CohereMilNetworks();

    // Writes the encoder, the v2 decoder and the vocabulary into `folder`.
    void write(const std::filesystem::path& folder) const;

    struct Decoded {
        std::vector<int> tokens;   // generated ids, without the prompt and the end token
        double smallestMargin = 0; // between the chosen and the runner-up score, over the generated steps
    };
    // Greedy decoding of one window's fitted mel matrix (128 rows of 3500 values), as the
    // pipeline drives the decoder: the prompt fed token by token, then `maxNewTokens` + 1 tokens
    // at most, scores after the repetition penalty and the no-repeat n-gram ban.
    Decoded decode(const std::vector<std::vector<float>>& mel, int featureLength, const std::vector<int>& prompt,
                   int maxNewTokens, double repetitionPenalty, int noRepeatNgram) const;

private:
    struct Layer {
        std::vector<double> keyScale, keyShift, valueScale, valueShift, queryScale;
        mil::LayerNorm norm;
    };

    std::filesystem::path writeEncoder(const std::filesystem::path& folder) const;
    std::filesystem::path writeDecoder(const std::filesystem::path& folder) const;
    mil::Matrix encode(const std::vector<std::vector<float>>& mel, int featureLength) const;

    std::vector<double> convWeight_, convBias_;
    mil::Dense widen_;
    mil::LayerNorm encoderNorm_;
    std::vector<double> embedding_, positionEmbedding_;
    std::vector<Layer> layers_;
    std::vector<double> crossScale_;
    mil::LayerNorm crossNorm_;
    mil::Dense projection_;
};

} // namespace testsupport::cohere
