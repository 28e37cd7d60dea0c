#pragma once

#include "Norvox/Streaming/UnifiedConfig.hpp"
#include "tests/support/MilTransducer.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// The Parakeet unified streaming model folder as ML Program bundles with the hub's file names and
// the real contracts, and the same networks in plain double loops, for the 2080 ms geometry (70 /
// 13 / 13 frames, 128 mel bands) with a prediction network of two layers of 16 and 24 tokens (the
// blank 24):
//   parakeet_unified_encoder_streaming_70_13_13_int8  mel fp32 [1, 128, 769], mel_length int32
//       [1] -> encoder fp32 [1, 16, 96]: the means of the first 768 mel frames in groups of 8,
//       through a dense layer and a layer norm, then self-attention over all 96 frames with a
//       residual layer norm; encoder_length int32 [1] = ⌈mel_length / 8⌉
//   parakeet_unified_decoder, parakeet_unified_joint_decision_single_step  as mil::Transducer
//       writes them for the unified engines
// and "vocab.json" ("▁w<id>") and "metadata.json".
namespace testsupport::unified {

class UnifiedMilNetworks {
public:
    UnifiedMilNetworks();

    // The engine's configuration of this model set.
    static norvox::UnifiedConfig config();

    // Writes the folder's files into `folder`.
    void write(const std::filesystem::path& folder) const;

    // The streaming engine's decoding of a whole stream of `samples`: its windows planned as for
    // an ended stream, each window's frames past the last decoded one and before its right context
    // decoded greedily, carrying on from the window before.
    mil::Transducer::Emitted decode(const std::vector<float>& samples) const;

private:
    void writeEncoder(const std::filesystem::path& folder) const;
    // The encoder frames of a window's normalised mel (band-major, all of its frames).
    mil::Matrix encode(const std::vector<float>& mel) const;

    mil::Dense projection_;
    mil::LayerNorm norm_;
    mil::SelfAttention attention_;
    mil::Transducer decoder_;
};

} // namespace testsupport::unified
