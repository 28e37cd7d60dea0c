#pragma once

#include "Norvox/Hub/CanaryPrecision.hpp"
#include "tests/support/MilFrameConv.hpp"
#include "tests/support/MilHopFeatures.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// The Canary model set as ML Program bundles with the hub's file names and the real contracts
// (names, shapes and element types), and the same networks in plain double loops:
//   Preprocessor  audio_signal fp32 [1, 240000], audio_length int32 [1] -> processed fp32
//                 [1, 128, 1501] (log(1 + y²) of a dense layer over each 160-sample hop, zero
//                 after the valid frames), processed_length int32 [1] (audio_length / 160 + 1)
//   Encoder       features, features_length -> encoder fp16 [1, 1024, 188] (strided conv,
//                 tanh-approximated GELU, dense, layer norm), encoder_length ⌈length / 8⌉
//   Decoder       input_ids int32 [1, 24], decoder_mask fp32 [1, 24], encoder_embeddings fp32
//                 [1, 188, 1024], encoder_mask fp32 [1, 188] -> decoder fp32 [1, 24, 1024]:
//                 embeddings of the ids mod 64 and of the positions, self-attention over the filled positions,
//                 normed, cross-attention over the valid encoder frames, layer norm
//   Projection    hidden fp32 [1, 1024] -> logits fp32 [1, 16384] (64 scores, the rest -10⁴)
// and "vocab.json" with "▁w<id>" for the 64 ids.
namespace testsupport::canary {

class CanaryMilNetworks {
public:
    static constexpr int vocabulary = 64;    // ids the projection scores
    static constexpr int decoderLength = 24; // declared length of "input_ids"

    CanaryMilNetworks();

    // Writes the precision's five files into `folder`.
    void write(const std::filesystem::path& folder, norvox::CanaryPrecision precision) const;

    struct Decoded {
        std::vector<int> tokens;   // without the prompt and the end token
        double smallestMargin = 0; // between the chosen and the runner-up logit, over all steps
    };
    // Greedy decoding of one window of at most 240000 samples, from `prompt`.
    Decoded decode(const std::vector<float>& samples, const std::vector<int>& prompt) const;

private:
    std::filesystem::path writePreprocessor(const std::filesystem::path& folder) const;
    std::filesystem::path writeEncoder(const std::filesystem::path& folder, const std::string& name) const;
    std::filesystem::path writeDecoder(const std::filesystem::path& folder, const std::string& name) const;
    std::filesystem::path writeProjection(const std::filesystem::path& folder) const;

    mil::Matrix preprocess(const std::vector<float>& samples, std::int64_t& validFrames) const;
    mil::Matrix encode(const mil::Matrix& mel) const;

    mil::HopFeatures features_;
    mil::FrameConv subsample_;
    mil::Dense widen_;
    mil::LayerNorm encoderNorm_;
    std::vector<double> embedding_, positionEmbedding_;
    mil::LayerNorm queryNorm_, outputNorm_;
    mil::Dense projection_;
};

} // namespace testsupport::canary
