#pragma once

#include "tests/support/MilFrameConv.hpp"
#include "tests/support/MilHopFeatures.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// The CTC model pair as the hub's ML Program bundles, with the contracts the keyword spotter
// feeds and reads, and the same networks in plain double loops:
//   MelSpectrogram  audio fp32 [1, 240000], audio_length int32 [1] -> melspectrogram_features
//                   fp32 [1, 80, 1501] (log(1 + y²) of a dense layer over each 160-sample hop,
//                   zero from frame audio_length / 160 + 1 on), mel_length int32 [1]
//                   (audio_length / 160 + 1)
//   AudioEncoder    melspectrogram_features fp32 [1, 80, 1501], mel_length int32 [1], input_1
//                   fp16 [1, 1, 1, 1] -> ctc_head_raw_output fp16 [1, 188, V + 1] (a conv over
//                   8 frames every 8 frames, tanh-approximated GELU, a dense layer to the scores,
//                   times input_1); the frames from ⌈mel_length / 8⌉ on score the blank (V) alone
// beside "vocab.json" and "tokenizer.json" of the tiny tokenizer (CtcTokenizerFiles.hpp), whose
// V pieces the head scores. The contract's other forms are there too: audio fp16 [240000], and
// the head as ctc_head_output fp16 [1, V + 1, 1, 188].
namespace testsupport::ctc {

// Which form of the contract the bundles take.
struct CtcMilForm {
    bool halfAudio = false;  // "audio" fp16 [240000] instead of fp32 [1, 240000]
    bool vocabMajor = false; // "ctc_head_output" [1, V + 1, 1, 188] instead of "ctc_head_raw_output"
};

class CtcMilNetworks {
public:
    static constexpr std::int64_t framesPerWindow = 188; // CTC frames of one 240000-sample window

    explicit CtcMilNetworks(CtcMilForm form = {});

    // Writes both bundles and the two token files into `folder`.
    void write(const std::filesystem::path& folder) const;

    // The head's scores of one window of at most 240000 samples (the rest zero), as the fp16
    // output holds them: framesPerWindow × (V + 1).
    mil::Matrix logits(const std::vector<float>& samples) const;

    int scores() const { return head_.outputs(); } // V + 1, the blank last

private:
    CtcMilForm form_;
    mil::HopFeatures features_;
    mil::FrameConv subsample_;
    mil::Dense head_;
};

} // namespace testsupport::ctc
