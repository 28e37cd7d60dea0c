#pragma once

#include "Norvox/Foundation/Audio/AudioSampleSource.hpp"
#include "tests/support/FakeModels.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

// Bundle writers and fake kinds for the whole-file diarizer's models.
//   "offline.fake.segmentation": audio [n, 1, W] -> the output named "output" ([n, F, C], or
//   [F, C] for one window): per frame a logit of 4 at the 8-class powerset class of the slots
//   whose tones are present (speaker k in slot k mod 3), 0 elsewhere; with "nineClasses" three
//   present slots win class 8 instead of 7. A non-array declaration gets the number 0.
//   "offline.fake.fbank": audio [1, N] -> fbank_features [1, 1, D, T]: frame t covers samples
//   [160 t, 160 t + 400); bin k < 4 is the amplitude of tone k there, the other bins 0.
//   "offline.fake.embedding": fbank_features [1, 1, D, T] + weights [1, F] -> embedding [1, L]:
//   bin k pooled over the frames with the weights (frame t takes weight t F / T), filling values
//   64k ... 64k + 63.
//   PldaRho: the generic affine kind, "embedding" [n, 256] -> "rho" [n, 128], rho k = embedding k.
namespace testsupport::diarization {

struct PldaRhoSpec {
    bool refuseSingleRows = false; // the input accepts 2 ... 32 rows only, so the warm-up fails
    std::string kind = "affine";
    std::vector<float> weights{}; // 128 x 256 row-major; empty: rho k = embedding k
};
// Writes folder/"PldaRho.mlmodelc"; gives its path.
std::filesystem::path writePldaRhoModel(const std::filesystem::path& folder, const PldaRhoSpec& spec = {});

// What a fake whole-file segmentation bundle declares.
struct OfflineSegmentationSpec {
    std::string output = "segments";
    std::int64_t classes = 8;
    std::int64_t frames = 589;
    bool perWindowRank = true; // [n, F, C]; false: [F, C]
    bool arrayOutput = true;   // false: the output is a number
    bool nineClasses = false;  // three slots win class 8 (declare 9 classes)
    std::string kind = "offline.fake.segmentation";
};
// Writes folder/"Segmentation.mlmodelc"; gives its path.
std::filesystem::path writeOfflineSegmentationModel(const std::filesystem::path& folder,
                                                    const OfflineSegmentationSpec& spec = {});

// What the fake FBank and Embedding bundles declare.
struct OfflineEmbeddingSpec {
    std::int64_t bins = 8;
    std::int64_t fbankFrames = 998;
    std::int64_t weightFrames = 589;
    std::int64_t outputLength = 256;
    bool fbankAudioInput = true; // false: the FBank input is named "samples"
    std::string fbankKind = "offline.fake.fbank";
    std::string embeddingKind = "offline.fake.embedding";
};
// Writes folder/"FBank.mlmodelc" and folder/"Embedding.mlmodelc".
void writeOfflineEmbeddingModels(const std::filesystem::path& folder, const OfflineEmbeddingSpec& spec = {});

// The text of a PLDA parameter file holding psi as Base64 of little-endian float32.
std::string pldaParametersJson(const std::vector<float>& psi);
// Writes the whole-file diarizer's four bundles and "plda-parameters.json" into folder.
void writeOfflineDiarizerFiles(const std::filesystem::path& folder,
                               const std::vector<float>& psi = std::vector<float>(128, 1.0f));

// In-memory samples that count how many are read.
class CountingSampleSource final : public norvox::AudioSampleSource {
public:
    explicit CountingSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;
    std::int64_t samplesRead() const { return read_.load(); }

private:
    std::vector<float> samples_;
    mutable std::atomic<std::int64_t> read_{0};
};

} // namespace testsupport::diarization
