#pragma once

#include "Norvox/Diarization/Nemotron3/Nemotron3Config.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3StreamingState.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/coreml/MLComputeUnits.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

class StageStopwatch;

// One loaded Nemotron 3 diarization model, its side files (the learned silence embedding and,
// for the split graph, the 1024 x 512 pre-encoder projection) and every buffer one inference
// needs, allocated once and reused. Two ways to obtain it (a local folder, or the model hub
// into the cache, with its own check that the cache holds the current weights release) and two
// inference calls: `run` for the monolithic graph and `runSplit` for the split graph, whose
// chunk is projected here (one matrix product) and packed with the cache and FIFO.
// Thread safety: copies share the input arrays, output backings and prediction options, so no
// two copies may run chunks at the same time; loading touches nothing shared but the files.
class Nemotron3Models {
public:
    // What one inference gives the state update; frame-major lists.
    struct Output {
        std::vector<float> predictions;        // "speaker_preds": packedFrames x numSpeakers
        std::vector<float> highResPredictions; // "speaker_preds_10ms": packedFrames x upsampleFactor x numSpeakers
        std::vector<float> chunkEmbeddings;    // chunkEncFrames x preEncoderDims
        std::int64_t chunkLength = 0;          // valid encoder frames of the chunk
        double inputPrepSeconds = 0;           // filling the inputs (the projection included)
        double predictSeconds = 0;             // the prediction, a retry without backings included
        double readbackSeconds = 0;            // reading the outputs
    };

    // Takes the model from the hub into cacheDirectory (default: the models root)
    // /"nemotron-3-diarization": discards a cache of another weights release, downloads the
    // model folder and the side files that are missing, writes the release marker and loads.
    // Throws Nemotron3Error, the hub's DownloadError and PlatformError.
    static Nemotron3Models loadFromHuggingFace(const Nemotron3Config& config,
                                               const std::optional<std::filesystem::path>& cacheDirectory,
                                               platform::coreml::MLComputeUnits computeUnits,
                                               const ProgressHandler& progressHandler = {},
                                               const ModelHub& hub = ModelHub::standard());
    // Loads directory/modelFileName (or its ".mlpackage", compiled) with the side files of `directory`.
    static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& directory,
                                platform::coreml::MLComputeUnits computeUnits,
                                const ModelHub& hub = ModelHub::standard());

    // Builds every buffer for a loaded model. Throws Nemotron3Error invalidState for a geometry
    // the buffers cannot hold, and the allocation's errors.
    Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<platform::coreml::MLModel> model,
                    std::vector<float> silenceEmbedding, std::optional<std::vector<float>> preEncodeProjection,
                    double compilationDuration);

    // chunk: frame-major mel features (at least chunkMelFrames x melFeatures values for
    // runSplit); chunkLength: its valid mel frames. Neither changes the state. Throw
    // Nemotron3Error and the model's PlatformError.
    Output run(std::span<const float> chunk, std::int64_t chunkLength, const Nemotron3StreamingState& state,
               const Nemotron3Config& config);
    Output runSplit(std::span<const float> chunk, std::int64_t chunkLength, const Nemotron3StreamingState& state,
                    const Nemotron3Config& config);

    const std::shared_ptr<platform::coreml::MLModel>& model() const { return model_; }
    const std::vector<float>& silenceEmbedding() const { return silenceEmbedding_; }
    const std::optional<std::vector<float>>& preEncodeProjection() const { return preEncodeProjection_; }
    double compilationDuration() const { return compilationDuration_; }

    // Deletes the repository folder unless its marker holds the current weights release.
    static void discardStaleCache(const std::filesystem::path& repositoryFolder, platform::files::FileSystem& files);
    // The release tag of a marker file's bytes (trimmed), or none for bytes that are not UTF-8 text.
    static std::optional<std::string> markerTag(std::span<const std::uint8_t> bytes);
    // Raw little-endian floats of a side file; a remainder of 1-3 bytes is ignored.
    static std::vector<float> sideFileFloats(std::span<const std::uint8_t> bytes);
    // Every value of an array in row-major order, read through its strides (float16 converted).
    static std::vector<float> floats(const platform::coreml::MLMultiArray& array);

private:
    struct Buffers;

    static Nemotron3Models loadModel(const Nemotron3Config& config, const std::filesystem::path& modelURL,
                                     const std::filesystem::path& assetsDirectory,
                                     platform::coreml::MLComputeUnits computeUnits, platform::files::FileSystem& files);
    std::shared_ptr<const platform::coreml::MLFeatureProvider>
    predict(const platform::coreml::MLFeatureProvider& input);
    // Predicts, reads both probability outputs into `output` and times the stages so far.
    std::shared_ptr<const platform::coreml::MLFeatureProvider>
    predictTimed(const platform::coreml::MLFeatureProvider& input, Output& output, StageStopwatch& clock);
    std::vector<float> readOutput(const platform::coreml::MLFeatureProvider& result, const std::string& name,
                                  const std::shared_ptr<platform::coreml::MLMultiArray>& backing) const;

    std::shared_ptr<platform::coreml::MLModel> model_;
    std::vector<float> silenceEmbedding_;
    std::optional<std::vector<float>> preEncodeProjection_;
    double compilationDuration_ = 0;
    std::shared_ptr<Buffers> buffers_;
};

} // namespace norvox
