#pragma once

#include "platform/core/FileStatus.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace platform::files {

// One open file of a FileSystem. Every failure throws platform::PlatformError in the POSIX
// domain with the errno and the path. Destroying a file closes it; an error of that close is
// lost, so a writer that must know calls close() first. Not synchronised: one thread uses a
// file at a time.
class File {
public:
    virtual ~File() = default;

    // The path it was opened under.
    virtual const std::filesystem::path& path() const = 0;
    // Writes all of `bytes` at the file position (at the end when opened for appending).
    virtual void write(std::span<const std::byte> bytes) = 0;
    // Reads from the file position until `into` is full or the file ends; gives the bytes read.
    virtual std::size_t read(std::span<std::byte> into) = 0;
    // The same from `offset`, leaving the file position alone.
    virtual std::size_t readAt(std::uint64_t offset, std::span<std::byte> into) = 0;
    // Cuts or extends the file to `size` bytes.
    virtual void truncate(std::uint64_t size) = 0;
    // Flushes the file's data and metadata to the device (fsync).
    virtual void sync() = 0;
    // The open file's own status (fstat), whatever its path names meanwhile.
    virtual FileStatus status() = 0;
    // Takes the exclusive advisory lock (flock) without waiting: false while another open file
    // holds it. Released when the file is closed.
    virtual bool tryLock() = 0;
    // Closes now and throws what close(2) reports; later calls fail with EBADF.
    virtual void close() = 0;
};

inline std::span<const std::byte> asBytes(std::string_view text) { return std::as_bytes(std::span(text)); }

} // namespace platform::files
