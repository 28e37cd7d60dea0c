#pragma once

#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <memory>

namespace norvox {

// Holds one repository cache folder for the caller: an in-process lock per folder path plus an
// advisory lock (flock) on "<parent>/.<folder name>.lock" for other processes, so two loads,
// downloads or repairs of one folder never run at once and a purge cannot delete what another
// is downloading or loading. Re-entrant on one thread (a load that downloads holds it once).
// Waiting ends with platform::CancellationError when `token` is cancelled. The lock file is
// made in `files`, which must outlive the lock.
class RepositoryLock {
public:
    RepositoryLock(const std::filesystem::path& folder, const platform::CancellationToken& token,
                   platform::files::FileSystem& files);
    ~RepositoryLock();
    RepositoryLock(const RepositoryLock&) = delete;
    RepositoryLock& operator=(const RepositoryLock&) = delete;

    struct Entry;

private:
    std::shared_ptr<Entry> entry_;
};

} // namespace norvox
