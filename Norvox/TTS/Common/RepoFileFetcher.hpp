#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "platform/core/CancellationToken.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace norvox {

// Fetches the small side files of an engine's repository that are not on disk, one plain GET
// each from revision "main" through the hub's session (no authorisation, no retry), and writes
// each atomically into the hub's file system. The label of a file is `labelPrefix` + its name, as log lines and
// AssetDownloader::Error name it. Stateless; safe from any thread.
struct RepoFileFetcher {
    RepoFileFetcher() = delete;

    // Stops at the first failure: ModelRegistry::Error::invalidURL, the session's error, or
    // AssetDownloader::Error::invalidResponse (nothing written for that file).
    static void ensure(Repo repo, const std::filesystem::path& repoDir, const std::vector<std::string>& names,
                       const std::string& labelPrefix, const AppLogger& logger,
                       const platform::CancellationToken& token, const ModelHub& hub);
};

} // namespace norvox
