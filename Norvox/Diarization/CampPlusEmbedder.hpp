#pragma once

#include "Norvox/Diarization/CampPlusModels.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace norvox {

// Turns a clip of 16 kHz mono audio into one unit-length speaker embedding (192 values for the
// hub's model) with the CAM++ front end and network. Thread safety: embed calls on one embedder
// run one at a time, each in full; cosine may run anywhere.
class CampPlusEmbedder {
public:
    static constexpr std::size_t embeddingDim = 192;

    explicit CampPlusEmbedder(CampPlusModels models);

    // Downloads the models when missing and loads them. Download and load errors pass through.
    static std::unique_ptr<CampPlusEmbedder> load(const ProgressHandler& progressHandler = {});

    // The samples scaled by 32768 go to the front end as "waveform" [1, N]; its "features" go to
    // the network as "feats"; "embedding" comes back divided by its L2 norm (by 1e-9 when the norm
    // is at most that, so silence gives zeros). ASRError(processingFailed) for a missing output;
    // prediction errors pass through.
    std::vector<float> embed(std::span<const float> audio);
    // The file converted to 16 kHz mono first; conversion errors pass through.
    std::vector<float> embed(const std::filesystem::path& audioURL);

    // The dot product over the shorter length; 0 when `a` is empty.
    static float cosine(std::span<const float> a, std::span<const float> b);

private:
    std::mutex lock_; // serialises embed
    const CampPlusModels models_;
};

} // namespace norvox
