/*
 * Declares an implementation of the FileSystem interface for opening, inspecting, listing and
 * changing paths. Code that takes a FileSystem&, as TemporaryFile does, runs on it without knowing
 * which implementation it holds.
 */
#pragma once

#include "platform/core/FileSystem.hpp"

namespace platform::files {

// The real file system over POSIX calls. Stateless; safe from any thread.
class PosixFileSystem final : public FileSystem {
public:
    std::unique_ptr<File> open(const std::filesystem::path& path, const OpenOptions& options) override;
    std::optional<FileStatus> status(const std::filesystem::path& path, FollowLinks follow) override;
    std::filesystem::path resolve(const std::filesystem::path& path) override;
    std::vector<std::filesystem::path> list(const std::filesystem::path& folder) override;
    void createDirectory(const std::filesystem::path& path, mode_t mode) override;
    void remove(const std::filesystem::path& path) override;
    void rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    // TemporaryFile::commitAsNew counts on this failing when `to` already exists, whereas its
    // commit counts on rename replacing an existing `to`.
    void link(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void setPermissions(const std::filesystem::path& path, mode_t mode) override;
    void syncDirectory(const std::filesystem::path& folder) override;
    std::uint64_t availableSpace(const std::filesystem::path& path) override;
};

} // namespace platform::files
