#pragma once

#include "Norvox/Foundation/MLArray/SplitMix64.hpp"
#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The flow and vocoder models both Chatterbox engines end with, as ML Program bundles with the
// engines' names, shapes and types (fp32), for a bucket of B tokens and 2B mel frames:
//   flow     tokens int32 [1, B], token_len, prompt_len int32 [1], prompt_feat [1, 2B, 80],
//            embedding [1, 192], z [1, 80, 2B] -> mel [1, 80, 2B]
//   vocoder  mel [1, 80, 2B], phase_vec [1, 9, 1], noise [1, 9, 960 B] -> audio [1, 960 B]
// The flow's mel frame f is tanh of its token's (f / 2) embedding projected to 80 channels, half
// the prompt feature of the frame, the speaker embedding projected, and a tenth of z; the
// vocoder's 480 samples of a frame are tanh of the frame projected, plus a tenth of the first
// harmonic's noise and of the phases' sum.
namespace testsupport::chatterbox {

class ChatterboxMilStages {
public:
    explicit ChatterboxMilStages(std::int64_t tokenBucket);

    void write(const std::filesystem::path& folder, const std::string& flowName, const std::string& vocoderName) const;

    // What the engine's stages make of the speech codes for a voice of `promptTokens` tokens,
    // `promptFeat` (2 × promptTokens frames of 80) and a speaker embedding of 192 × `embedding`,
    // drawing from `rng` as the engine draws, with its fade-in.
    std::vector<double> speak(const std::vector<std::int64_t>& codes, const std::vector<std::int64_t>& promptTokens,
                              const std::vector<double>& promptFeat, double embedding, norvox::SplitMix64& rng) const;

private:
    std::int64_t bucket_;
    std::vector<double> tokenTable_;
    mil::Dense tokenMel_, speakerMel_, frameSamples_;
};

} // namespace testsupport::chatterbox
