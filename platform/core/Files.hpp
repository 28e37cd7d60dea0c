#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// File helpers over POSIX. Every failure throws platform::PlatformError in the POSIX domain
// carrying the errno and the path, so callers can tell a missing file from other faults.
namespace platform::files {

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`. The file is created with `mode` before any byte is written. On failure the old
// file is untouched and the temporary file is removed.
void writeAtomically(const std::filesystem::path& path, std::span<const std::byte> bytes, mode_t mode = 0644);
void writeAtomically(const std::filesystem::path& path, std::string_view text, mode_t mode = 0644);

std::vector<std::uint8_t> readAll(const std::filesystem::path& path);
std::string readText(const std::filesystem::path& path);

// Creates the folder and its missing parents; new folders get `mode`. An existing folder
// is fine; an existing non-folder is an error (ENOTDIR).
void createDirectories(const std::filesystem::path& path, mode_t mode = 0755);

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

private:
    void release() noexcept;
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace platform::files
