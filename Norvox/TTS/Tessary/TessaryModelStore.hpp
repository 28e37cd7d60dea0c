#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "Norvox/TTS/Common/BucketedModels.hpp"
#include "Norvox/TTS/Common/CompiledModelLoader.hpp"
#include "Norvox/TTS/Tessary/TessaryVariant.hpp"
#include "platform/coreml/MLComputeUnits.hpp"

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

// Owns the compiled models of one Tessary variant: the encoder, loaded by loadIfNeeded(), and one
// synthesizer per frame bucket, loaded on first use and kept until unload(). Every model runs
// with the store's compute units. Thread safety: each call takes the store's lock for its whole
// run (downloads included); the models handed out may serve predictions on any thread.
class TessaryModelStore {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    struct Bucket {
        Model model;
        std::int64_t frames = 0; // the bucket's frame count
    };

    // `directory` is the models root when given; `download` carries the progress, cancellation
    // and file system of every download and load. No file access here.
    TessaryModelStore(TessaryVariant variant, std::optional<std::filesystem::path> directory,
                      platform::coreml::MLComputeUnits computeUnits, ModelSetLoadOptions download = {});

    // Downloads what is missing and loads the encoder unless it is loaded. Throws TessaryError.
    void loadIfNeeded();
    // notInitialized before a load.
    Model encoder() const;
    // The smallest bucket holding `frames` (durationOverflow above 2048), its model loaded from
    // the remembered repository folder on first use (notInitialized before any load).
    Bucket synthesizer(std::int64_t frames);
    // The bucket that holds `frames`; durationOverflow above 2048.
    static std::int64_t bucketFor(std::int64_t frames);
    // Drops every model; the repository folder stays known.
    void unload();

    TessaryVariant variant() const { return variant_; }

private:
    AppLogger logger_;
    TessaryVariant variant_;
    std::optional<std::filesystem::path> directory_;
    platform::coreml::MLComputeUnits computeUnits_;
    ModelSetLoadOptions download_;
    CompiledModelLoader loader_;
    mutable std::mutex lock_;
    Model encoder_;                                      // guarded by lock_
    BucketedModels<Model> bucketModels_;                 // guarded by lock_
    std::optional<std::filesystem::path> repoDirectory_; // guarded by lock_
};

} // namespace norvox
