#pragma once

#include "Norvox/Hub/DownloadProgress.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace norvox {

class ModelHub;

// The optional arguments of DiarizerModels::download and DiarizerModels::load.
struct DiarizerModelsLoadOptions {
    // The diarizer's cache folder; none: DiarizerModels::defaultModelsDirectory().
    std::optional<std::filesystem::path> directory{};
    // Only its compute units reach the hub; none: DiarizerModels::defaultConfiguration().
    std::shared_ptr<const platform::coreml::MLModelConfiguration> configuration{};
    ProgressHandler progressHandler{}; // optional; called from any thread
    platform::CancellationToken cancellation = platform::CancellationToken::none();
    const ModelHub* hub = nullptr; // where the models are cached; null: ModelHub::standard()
};

} // namespace norvox
