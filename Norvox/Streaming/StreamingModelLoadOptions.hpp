#pragma once

#include "Norvox/Hub/DownloadProgress.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace norvox {

// How the Nemotron and unified engines' loadModels(const StreamingModelLoadOptions&) find their
// models. A plain value.
struct StreamingModelLoadOptions {
    std::optional<std::filesystem::path> modelsRoot; // none: the package's models folder
    // Replaces the engine's configuration for this and every later load; none keeps it.
    std::shared_ptr<platform::coreml::MLModelConfiguration> configuration;
    ProgressHandler progressHandler;                                                // download progress; optional
    platform::CancellationToken cancellation = platform::CancellationToken::none(); // stops a download
};

} // namespace norvox
