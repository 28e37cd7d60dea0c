#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "Norvox/TTS/Common/BucketedModels.hpp"
#include "Norvox/TTS/Common/CompiledModelLoader.hpp"
#include "platform/coreml/MLComputeUnits.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace platform::coreml {
class MLModel;
}

namespace norvox {

// Owns the StyleTTS2 stage models: downloads and loads the eight default bundles once, each with
// its stage's compute units (CPU only everywhere when the caller asks for CPU only), and loads the
// token-axis bucket bundles of BERT and the diffusion sampler on first use, keeping them until
// unload(). Thread safety: loads (downloads included) take one load lock, so overlapping loads
// of the default set or of one bucket run once and the later caller waits for that load; the
// state lock is held only to read or publish models, so a stage lookup, or a bucket already
// loaded, never waits for a download. The models handed out may serve predictions on any number
// of threads.
class StyleTTS2ModelStore {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    // `directory` stands for the cache root (speech-synthesis cache + "Models") when given.
    // `download` carries the progress, cancellation and file system of every download and load.
    StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, platform::coreml::MLComputeUnits computeUnits,
                        ModelSetLoadOptions download = {});

    // Downloads what is missing and loads the default models unless the text encoder is
    // loaded. Throws StyleTTS2Error: downloadFailed, modelFileNotFound, corruptedModel.
    void loadIfNeeded();

    // The loaded default models; notInitialized before a load.
    Model textEncoder() const;
    Model bert() const;
    Model refEncoder() const;
    Model fusedDiffusionSampler() const;
    Model durationPredictor() const;
    Model fusedF0nHarSource() const;
    Model decoderPre() const;
    Model decoderUpsample() const;

    // The model that takes `tokenCount` tokens: the default one up to 57, else the smallest
    // bucket's, fetched and loaded on first use. noBucketAvailable above 256; notInitialized
    // before a load; the downloader's and loading errors pass through.
    Model bertModel(std::int64_t tokenCount);
    Model samplerModel(std::int64_t tokenCount);

    // The smallest of 64, 128, 256 that holds `tokenCount`; noBucketAvailable above 256.
    static std::int64_t resolveBucket(std::int64_t tokenCount);

    // The repository folder of the last load; notInitialized before one.
    std::filesystem::path repoDir() const;
    platform::coreml::MLComputeUnits computeUnits() const { return computeUnits_; }

    // Drops every model once a load under way has ended; the folder and the settings stay, so
    // loadIfNeeded() loads again.
    void unload();

private:
    enum class Stage {
        textEncoder,
        bert,
        refEncoder,
        fusedDiffusionSampler,
        durationPredictor,
        fusedF0nHarSource,
        decoderPre,
        decoderUpsample,
    };
    static constexpr std::size_t stageCount = 8;
    Model loaded(Stage stage) const;
    std::optional<std::filesystem::path> repoDirectoryIfLoaded() const;
    Model bucketModel(std::int64_t tokenCount, Stage stage);
    // Loads repo/file on `placed` unless the caller asked for the CPU only; modelFileNotFound or
    // corruptedModel on failure.
    Model loadBundle(const std::filesystem::path& repo, std::string_view file,
                     platform::coreml::MLComputeUnits placed) const;

    AppLogger logger_;
    std::optional<std::filesystem::path> directory_;
    platform::coreml::MLComputeUnits computeUnits_;
    ModelSetLoadOptions download_;
    CompiledModelLoader loader_;
    std::mutex loadLock_;                       // serialises loads and unload(); taken before lock_, never under it
    mutable std::mutex lock_;                   // the state below, never held across a download or a load
    std::array<Model, stageCount> models_;      // guarded by lock_
    BucketedModels<Model> bucketBertModels_;    // guarded by lock_
    BucketedModels<Model> bucketSamplerModels_; // guarded by lock_
    std::optional<std::filesystem::path> repoDirectory_; // guarded by lock_
};

} // namespace norvox
