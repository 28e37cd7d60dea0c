#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace norvox {

// Replaces cached legacy Kokoro stage bundles (compiled without flexible-shape information)
// before they are loaded: each legacy bundle is moved aside as "<name>.pre-flexible-shape-migration",
// the repository is downloaded again, the new bundles are checked, and the backups are then
// deleted or put back. A repair cut off by the end of the process is finished or undone at the
// start of the next one.
// Thread safety: repairs of one repository folder never overlap, in this process or another:
// each holds RepositoryLock on the folder for its whole course (the hub download inside takes
// it again on the same thread), so a second repair waits and then finds nothing to do.
class KokoroAneModelCacheMigrationCoordinator {
public:
    static constexpr std::string_view backupSuffix = ".pre-flexible-shape-migration";

    explicit KokoroAneModelCacheMigrationCoordinator(const ModelHub& hub = ModelHub::standard());

    // `repoDirectory` is `repo`'s folder inside `modelsDirectory`, the download target. Fails with
    // the file layer's errors of the moves, the hub's download errors, or
    // KokoroAneError::downloadFailed when replacements still lack the marker; every failure after
    // the first move puts the legacy bundles back first.
    void repairIfNeeded(Repo repo, const std::filesystem::path& modelsDirectory,
                        const std::filesystem::path& repoDirectory, const ProgressHandler& progressHandler = {},
                        const platform::CancellationToken& token = platform::CancellationToken::none()) const;
    // The file system the cache is repaired through, which its downloads use as well.
    const ModelHub& hub() const { return hub_; }
    platform::files::FileSystem& fileSystem() const { return hub_.fileSystem(); }

private:
    void recoverInterruptedMigration(const std::filesystem::path& repoDirectory) const;
    // Puts the backups of `names` back, last first; logs what fails and never throws.
    void rollback(const std::vector<std::string>& names, const std::filesystem::path& repoDirectory) const;

    const ModelHub& hub_;
    AppLogger logger_{"KokoroAneModelCacheMigration"};
};

} // namespace norvox
