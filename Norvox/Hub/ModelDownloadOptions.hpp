#pragma once

#include "Norvox/Hub/DownloadConfig.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/net/SessionConfiguration.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace norvox {

class ModelHub;

// The optional arguments of ModelHub::download (a repository's model files).
struct ModelDownloadOptions {
    std::optional<std::string> variant;         // handed to the required-file table
    std::set<std::string> additionalModelNames; // further names to require and fetch
    DownloadConfig config = DownloadConfig::defaultValue();
    ProgressHandler progressHandler;                                  // optional; called from any thread
    std::optional<platform::net::SessionConfiguration> configuration; // default: the shared hub session
    platform::CancellationToken cancellation = platform::CancellationToken::none();
    // Fetch files again even when present at their final path (used after a purge that could
    // not delete everything, so leftovers are not trusted).
    bool replaceExistingFiles = false;
    // The hub whose file system, registry, offline switch, session and sleeper the call uses
    // (null: the standard hub); must outlive the call.
    const ModelHub* hub = nullptr;
};

} // namespace norvox
