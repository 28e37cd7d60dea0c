#pragma once

#include "Norvox/Hub/DownloadProgress.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace norvox {

class ModelHub;

// The optional arguments of OfflineDiarizerModels::load.
struct OfflineDiarizerModelsLoadOptions {
    // The models root (the repository's files live in its "speaker-diarization" folder); none:
    // OfflineDiarizerModels::defaultModelsDirectory().
    std::optional<std::filesystem::path> directory{};
    // Only its compute units are used, for all models but the filter bank; none: all units.
    std::shared_ptr<const platform::coreml::MLModelConfiguration> configuration{};
    ProgressHandler progressHandler{}; // optional; called from any thread, for both loads
    platform::CancellationToken cancellation = platform::CancellationToken::none();
    const ModelHub* hub = nullptr; // where the models are cached; null: ModelHub::standard()
};

} // namespace norvox
