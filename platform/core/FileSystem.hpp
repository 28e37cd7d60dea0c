#pragma once

#include "platform/core/File.hpp"
#include "platform/core/FileStatus.hpp"
#include "platform/core/OpenOptions.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace platform::files {

// The file operations the system makes, behind one interface, so that a test can hand a
// fault-injecting file system (FaultInjectingFileSystem) to code that otherwise works on the
// real one (FileSystem::standard()). Code that touches files takes a FileSystem& from its
// owner; the helpers of Files.hpp build atomic writes, folder trees and moves on top of it.
//
// Every failure throws platform::PlatformError in the POSIX domain carrying the errno and the
// path. Implementations may be called from any thread.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The real file system (PosixFileSystem): one object, stateless, alive for the whole process.
    static FileSystem& standard();

    virtual std::unique_ptr<File> open(const std::filesystem::path& path, const OpenOptions& options) = 0;
    // None when nothing is there (ENOENT, or ENOTDIR for a path below a file).
    virtual std::optional<FileStatus> status(const std::filesystem::path& path, FollowLinks follow) = 0;
    // The absolute path of `path` with every symbolic link, "." and ".." resolved (realpath(3)).
    // A missing item or a dangling link fails with ENOENT, a loop of links with ELOOP.
    virtual std::filesystem::path resolve(const std::filesystem::path& path) = 0;
    // The paths of a folder's entries, "." and ".." left out, in no particular order.
    virtual std::vector<std::filesystem::path> list(const std::filesystem::path& folder) = 0;
    // Makes one folder; an existing item fails with EEXIST.
    virtual void createDirectory(const std::filesystem::path& path, mode_t mode) = 0;
    // Removes a file, a link or an empty folder.
    virtual void remove(const std::filesystem::path& path) = 0;
    // rename(2): replaces an existing `to` in one step; fails with EXDEV across file systems.
    virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // link(2): gives the file at `from` the further name `to`; an existing `to` fails with EEXIST.
    virtual void link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    virtual void setPermissions(const std::filesystem::path& path, mode_t mode) = 0;
    // Flushes a folder's entries to the device, so that a rename into it survives a crash.
    virtual void syncDirectory(const std::filesystem::path& folder) = 0;
    // The bytes an unprivileged user may still write on the volume holding `path`.
    virtual std::uint64_t availableSpace(const std::filesystem::path& path) = 0;
};

} // namespace platform::files
