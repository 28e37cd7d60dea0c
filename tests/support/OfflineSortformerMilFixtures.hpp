#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// The whole-file Sortformer model as the hub's ML Program bundle,
// "v3/fp16/SortformerOffline_v2.1.mlmodelc", with the real contract (mel fp32 [1, 128, 3072]
// band-major, mel_length int32 [1] -> speaker_preds fp32 [1, 384, 4]), and the same network in
// plain double loops: each output frame is the mean of its 8 mel frames through a dense layer and
// a layer norm, the valid frames attend to one another, and a sigmoid of a dense layer gives the
// four speaker probabilities.
namespace testsupport::offlinesortformer {

class OfflineSortformerMilNetwork {
public:
    OfflineSortformerMilNetwork();

    // Writes the bundle under `folder` at its hub path.
    void write(const std::filesystem::path& folder) const;
    // The probabilities of one window of at most 3072 time-major mel frames (128 values each):
    // ⌈frames / 8⌉ frames of four.
    std::vector<double> window(const std::vector<float>& melTimeMajor, std::int64_t frames) const;

private:
    mil::Dense embed_;
    mil::LayerNorm embedNorm_;
    mil::SelfAttention attention_;
    mil::Dense speakers_;
};

} // namespace testsupport::offlinesortformer
