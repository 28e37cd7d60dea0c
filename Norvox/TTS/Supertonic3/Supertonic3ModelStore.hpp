#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "Norvox/TTS/Common/BucketedModels.hpp"
#include "Norvox/TTS/Common/CompiledModelLoader.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"
#include "platform/coreml/MLComputeUnits.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::coreml {
class MLModel;
}

namespace norvox {

// Owns the Supertonic-3 models: the text encoder, duration predictor and vocoder, and the vector
// estimator of the chosen variant (for the bucketed variant one model per latent-length bucket,
// loaded on first use), plus the repository's "tts.json" settings. Thread safety: every call
// takes the store's lock for its whole run (downloads included); the models handed out may
// serve predictions on any thread.
class Supertonic3ModelStore {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    struct Estimator {
        Model model;
        std::int64_t paddedLength = 0; // the latent length the model takes
    };

    // `directory` is the cache root when given.
    // `download` carries the progress, cancellation and file system of every download and load.
    Supertonic3ModelStore(std::optional<std::filesystem::path> directory, platform::coreml::MLComputeUnits computeUnits,
                          Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultValue(),
                          ModelSetLoadOptions download = {});

    // Downloads what the variant lacks, reads "tts.json" (a bad one logs a warning and keeps the
    // settings) and loads the models, unless the text encoder is loaded. Throws Supertonic3Error.
    void loadIfNeeded();

    Model textEncoder() const;
    Model durationPredictor() const;
    Model vocoder() const;
    // The model for `latentLength` frames; the bucketed variant takes the smallest of 128, 256,
    // 512 (inferenceFailed "vector_estimator" above 512). notInitialized before a load.
    Estimator vectorEstimator(std::int64_t latentLength);
    std::filesystem::path repoDir() const;
    std::filesystem::path unicodeIndexerURL() const;
    Supertonic3Config config() const;
    // Drops the models; the folder and the settings stay.
    void unload();

private:
    Model loaded(const Model& model) const; // lock_ held

    AppLogger logger_;
    std::optional<std::filesystem::path> directory_;
    platform::coreml::MLComputeUnits computeUnits_;
    Supertonic3VectorEstimator veOption_;
    ModelSetLoadOptions download_;
    CompiledModelLoader loader_;
    mutable std::mutex lock_;
    std::optional<std::filesystem::path> repoDirectory_; // guarded by lock_
    Model textEncoder_;                                  // guarded by lock_
    Model durationPredictor_;                            // guarded by lock_
    Model vocoder_;                                      // guarded by lock_
    Model vectorEstimator_;                              // guarded by lock_
    BucketedModels<Model> bucketModels_;                 // guarded by lock_
    Supertonic3Config config_;                           // guarded by lock_
};

} // namespace norvox
