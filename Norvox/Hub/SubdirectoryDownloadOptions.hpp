#pragma once

#include "Norvox/Hub/DownloadConfig.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/net/SessionConfiguration.hpp"

#include <functional>
#include <optional>
#include <string>

namespace norvox {

class ModelHub;

// The optional arguments of ModelHub::downloadSubdirectory.
struct SubdirectoryDownloadOptions {
    DownloadConfig config = DownloadConfig::defaultValue();
    ProgressHandler progressHandler; // optional; called from any thread
    // True leaves a listed path (file or folder) out; called from the listing's thread.
    std::function<bool(const std::string& path)> shouldSkip;
    std::optional<platform::net::SessionConfiguration> configuration; // default: the shared hub session
    platform::CancellationToken cancellation = platform::CancellationToken::none();
    // The hub whose file system, registry, offline switch, session and sleeper the call uses
    // (null: the standard hub); must outlive the call.
    const ModelHub* hub = nullptr;
};

} // namespace norvox
