#pragma once

#include "tests/support/MilPowersetSegmentation.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// The whole-file diarizer's model set as ML Program bundles with the hub's file names and the
// real contracts, and the same networks in plain double loops:
//   Segmentation  audio fp32 [?, 1, 160000] -> segments fp32 [?, 589, 7] (PowersetSegmentation)
//   FBank         audio fp32 [1, 1, 160000] -> fbank_features fp32 [1, 1, 80, 998]: frame
//                 energies of 400 samples every 160 and a dense layer to 80 bins
//   Embedding     fbank_features fp32 [1, 1, 80, 998], weights fp32 [1, 589] -> embedding fp32
//                 [1, 256]: the features' mean weighted by the weights (each feature frame taking
//                 the weight of the segmentation frame it falls in, by matmul) and a dense layer
//   PldaRho       embedding fp32 [?, 256] -> rho fp32 [?, 128]: a dense layer
// and "plda-parameters.json" with 128 psi values.
namespace testsupport::offlinediarization {

class OfflineDiarizerMilNetworks {
public:
    OfflineDiarizerMilNetworks();

    // Writes the four bundles and the PLDA parameters into `folder`.
    void write(const std::filesystem::path& folder) const;

    // An embedding as the extractor hands it to clustering.
    struct Embedded {
        std::int64_t chunkIndex = 0, speakerIndex = 0, startFrame = 0, endFrame = 0;
        std::vector<double> embedding, rho;
    };
    struct Prepared {
        std::vector<mil::Matrix> logProbabilities; // per window, 589 × 7
        std::vector<Embedded> embeddings;          // window by window, by local speaker
        double smallestMargin = 0;                 // between the winning and the runner-up class score, over all frames
    };
    // The embeddings of 16 kHz audio with the default configuration: 10 s windows every 2 s,
    // overlapped frames left out of the masks, masks of less than a fifth of a window skipped.
    Prepared prepare(const std::vector<float>& samples) const;

private:
    mil::Matrix filterBank(const std::vector<double>& window) const;
    std::vector<double> embed(const mil::Matrix& bank, const std::vector<double>& weights) const;

    mil::PowersetSegmentation segmentation_;
    mil::FrameEnergies bankFrames_;
    mil::Dense bins_;
    mil::Dense embedding_;
    mil::Dense plda_;
    std::vector<float> psi_;
};

} // namespace testsupport::offlinediarization
