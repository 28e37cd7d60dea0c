#pragma once

#include "platform/core/FileSystem.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// File helpers built on a FileSystem. Every failure throws platform::PlatformError in the
// POSIX domain carrying the errno and the path, so callers can tell a missing file from other
// faults. The overloads without a FileSystem work on FileSystem::standard().
namespace platform::files {

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`. The file is created with `mode` before any byte is written. On failure the old
// file is untouched and the temporary file is removed.
void writeAtomically(FileSystem& files, const std::filesystem::path& path, std::span<const std::byte> bytes,
                     mode_t mode = 0644);
void writeAtomically(FileSystem& files, const std::filesystem::path& path, std::string_view text, mode_t mode = 0644);
void writeAtomically(const std::filesystem::path& path, std::span<const std::byte> bytes, mode_t mode = 0644);
void writeAtomically(const std::filesystem::path& path, std::string_view text, mode_t mode = 0644);

std::vector<std::uint8_t> readAll(FileSystem& files, const std::filesystem::path& path);
std::vector<std::uint8_t> readAll(const std::filesystem::path& path);
std::string readText(FileSystem& files, const std::filesystem::path& path);
std::string readText(const std::filesystem::path& path);

// Reads a regular file of at most `maximumBytes`, for files that someone else may have put in
// place: a symbolic link is not followed (ELOOP), a FIFO or device is opened without waiting for
// it and refused (EINVAL), and a larger file is refused (EFBIG) without more than the limit read,
// also when it grows while being read. Each refusal says which check failed, and for which path.
std::vector<std::uint8_t> readRegularFile(FileSystem& files, const std::filesystem::path& path,
                                          std::uint64_t maximumBytes);

// Creates the folder and its missing parents; new folders get `mode`. An existing folder
// is fine; an existing non-folder is an error (ENOTDIR).
void createDirectories(FileSystem& files, const std::filesystem::path& path, mode_t mode = 0755);
void createDirectories(const std::filesystem::path& path, mode_t mode = 0755);

// Whether anything (a link counts as itself) is at `path`.
bool exists(FileSystem& files, const std::filesystem::path& path);

// Removes the item at `path` and, for a folder, everything in it; a link is removed, never
// followed. Nothing there is fine. Stops at the first failure and throws it.
void removeAll(FileSystem& files, const std::filesystem::path& path);

// Moves the file `from` to `to`, replacing what is there, in one rename. Across file systems
// (EXDEV) it is copied into a temporary file beside `to` with the same permissions, which then
// replaces `to` in one rename, and `from` is removed afterwards. A folder cannot cross.
void renameOver(FileSystem& files, const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the file `from` (a link is followed) over `to` through a temporary file beside `to`,
// with the permissions of `from`; `to` is replaced in one rename.
void copyFile(FileSystem& files, const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the folder `from` with everything in it to the new path `to` (folders keep their
// permissions, files are written as by copy). A symbolic link or other special item inside is
// refused (EINVAL) rather than followed. On failure what was copied so far stays at `to`.
void copyTree(FileSystem& files, const std::filesystem::path& from, const std::filesystem::path& to);

// Read-only memory map of a whole file (an empty file maps to an empty span).
class MappedFile {
public:
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }
    std::size_t size() const { return size_; }
    // Lets the pages wholly inside `range` (a part of bytes()) leave this process's resident
    // memory, for bytes read once and copied elsewhere: the contents stay the same, and a page
    // touched again is read again from the file.
    void dropPages(std::span<const std::byte> range) const noexcept;

private:
    void release() noexcept;
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace platform::files
