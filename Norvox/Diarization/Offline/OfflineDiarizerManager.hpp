#pragma once

#include "Norvox/Diarization/DiarizationResult.hpp"
#include "Norvox/Diarization/Offline/OfflineDiarizerConfig.hpp"
#include "Norvox/Diarization/Offline/OfflineDiarizerManagerOptions.hpp"
#include "Norvox/Diarization/Offline/OfflineDiarizerModels.hpp"
#include "Norvox/Diarization/Offline/PreparedDiarization.hpp"
#include "Norvox/Foundation/Audio/AudioSampleSource.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace norvox {

// The entry point of whole-file diarization. It loads the model set (with one purge-and-retry
// fallback) and warms it, then runs a recording through two stages: preparation, where
// segmentation and embedding extraction run at the same time on two threads (the second
// consuming the windows of the first as they are produced), and clustering into a result.
// Thread safety: the installed models are an immutable snapshot swapped under a short lock, so
// loading may run while other threads process; each run keeps the snapshot it started with.
// Several runs may process different recordings at once.
class OfflineDiarizerManager {
public:
    // The number (from 1) of the window just segmented and the estimated number of windows.
    // Called on the segmentation thread, once per window, before the window is handed on.
    using ProgressCallback = std::function<void(std::int64_t chunk, std::int64_t estimatedTotal)>;

    explicit OfflineDiarizerManager(OfflineDiarizerConfig config, OfflineDiarizerManagerOptions options = {});

    // Installs ready models (and warns on hosts with the known CPU-path crash).
    void initialize(OfflineDiarizerModels models);
    // Loads the models unless some are installed and no reload is forced; a failed load purges
    // the diarizer's cache folder and loads once more, whose error is thrown. The directory is
    // the models root (default: the package's). Cancellation and offline mode skip the fallback.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       std::shared_ptr<const platform::coreml::MLModelConfiguration> configuration = nullptr,
                       bool forceRedownload = false,
                       const platform::CancellationToken& cancellation = platform::CancellationToken::none());
    bool hasModels() const;

    // prepare, then cluster; their errors pass through unchanged.
    DiarizationResult process(std::vector<float> audio, const ProgressCallback& progress = {},
                              const platform::CancellationToken& cancellation = platform::CancellationToken::none());
    DiarizationResult process(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progress = {},
                              const platform::CancellationToken& cancellation = platform::CancellationToken::none());
    // Converts the file into a temporary sample file, which is deleted before the call returns
    // or throws; the conversion's AudioSourceError passes through.
    DiarizationResult process(const std::filesystem::path& file, const ProgressCallback& progress = {},
                              const platform::CancellationToken& cancellation = platform::CancellationToken::none());

    // Validates the settings, loads the models when none are installed, then runs both workers.
    // The first worker error (or CancellationError) cancels the other and is thrown once both
    // have ended.
    PreparedDiarization prepare(std::vector<float> audio, const ProgressCallback& progress = {},
                                const platform::CancellationToken& cancellation = platform::CancellationToken::none());
    PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                                const ProgressCallback& progress = {},
                                const platform::CancellationToken& cancellation = platform::CancellationToken::none());
    // The clustering stage; the manager is left unchanged, so one prepared recording may be
    // clustered several times. OfflineDiarizationError(modelNotLoaded) without models.
    DiarizationResult cluster(const PreparedDiarization& prepared) const;

private:
    std::shared_ptr<const OfflineDiarizerModels> snapshot() const;
    std::shared_ptr<const OfflineDiarizerModels> requireModels() const;
    void install(const OfflineDiarizerModels& models);
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
    void prewarmSegmentationModel(const platform::coreml::MLModel& model) const;
    void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
    void purgeDiarizerRepo(const std::filesystem::path& baseDirectory) const;

    AppLogger logger_;
    OfflineDiarizerConfig config_;
    OfflineDiarizerManagerOptions options_;
    mutable std::mutex modelsMutex_; // guards models_ (the pointer, not the models)
    std::shared_ptr<const OfflineDiarizerModels> models_;
};

} // namespace norvox
