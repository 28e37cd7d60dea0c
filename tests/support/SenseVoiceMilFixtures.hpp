#pragma once

#include "tests/support/MilWaveformFeatures.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The SenseVoice model set as ML Program bundles with the hub's file names and the real
// contracts, and the same networks in plain double loops:
//   SenseVoicePreprocessor  waveform fp32 [1, N] -> features fp32 [1, T, 560] (WaveformFeatures)
//   SenseVoiceSmall         speech fp32 [1, B, 560], speech_lengths, language, textnorm int32 [1]
//                           -> ctc_logits fp16 [1, B + 4, 64]: four query frames (the language's
//                           and the text normalisation's embeddings around two fixed ones) before
//                           the speech frames, a dense layer, self-attention over the valid frames,
//                           and a dense layer to the 64 scores
// and "vocab.json" as an object: "<blank>", nine tags ("<|zh|>" … "<|withitn|>"), then "▁w<id>".
namespace testsupport::sensevoice {

class SenseVoiceMilNetworks {
public:
    static constexpr int vocabulary = 64;

    SenseVoiceMilNetworks();

    // Writes the preprocessor, the fp16 encoder "SenseVoiceSmall" and the vocabulary into `folder`.
    void write(const std::filesystem::path& folder) const;

    struct Recognised {
        std::string text;
        std::optional<std::string> language;
        std::vector<std::string> tags;
        double smallestMargin = 0; // between the chosen and the runner-up logit, over all decoded frames
    };
    // The recognizer's result for `samples` (unscaled) with the two query values.
    Recognised recognise(const std::vector<float>& samples, int language, int textNorm) const;

private:
    mil::WaveformFeatures features_;
    std::vector<double> languages_, textNorms_, event_, emotion_;
    mil::Dense embed_;
    mil::LayerNorm embedNorm_;
    mil::SelfAttention attention_;
    mil::Dense projection_;
};

} // namespace testsupport::sensevoice
