#pragma once

#include "Norvox/Hub/DownloadConfig.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"
#include "platform/core/CancellationToken.hpp"

#include <functional>
#include <optional>
#include <string>

namespace norvox {

class ModelHub;

// The optional arguments of ModelHub::loadWithRecovery and ModelHub::loadModels.
struct ModelLoadOptions {
    std::optional<std::string> variant; // handed to the required-file table and the download
    DownloadConfig config = DownloadConfig::defaultValue();
    ProgressHandler progressHandler; // optional; called from any thread
    platform::CancellationToken cancellation = platform::CancellationToken::none();
    // The hub whose file system, registry, offline switch, session and sleeper the call uses
    // (null: the standard hub); must outlive the call.
    const ModelHub* hub = nullptr;
};

} // namespace norvox
