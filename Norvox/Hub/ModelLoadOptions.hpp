#pragma once

#include "Norvox/Hub/DownloadConfig.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"

#include <functional>
#include <optional>
#include <string>

namespace norvox {

// The optional arguments of ModelHub::loadWithRecovery and ModelHub::loadModels.
struct ModelLoadOptions {
    std::optional<std::string> variant; // handed to the required-file table and the download
    DownloadConfig config = DownloadConfig::defaultValue();
    ProgressHandler progressHandler; // optional; called from any thread
    platform::CancellationToken cancellation = platform::CancellationToken::none();
    // Where the cache is read and written; must outlive the call.
    std::reference_wrapper<platform::files::FileSystem> fileSystem = platform::files::FileSystem::standard();
};

} // namespace norvox
