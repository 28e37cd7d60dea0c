#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace platform::files {

// Owns one POSIX file descriptor (a file, a folder, a pipe): closes it when destroyed, where
// an error of close(2) is lost, or through close(), which reports it. Move-only. Not
// synchronised: one owner uses it at a time.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept;
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept;
    // Closes now and gives 0, or the errno close(2) set (written data may then be lost). The
    // descriptor is gone either way.
    [[nodiscard]] int close() noexcept;

private:
    int fd_ = -1;
};

// The loops every user of a descriptor needs; EINTR is retried. Failures throw
// platform::PlatformError in the POSIX domain naming `name` (a path or a stream).

// Writes all of `bytes` (short writes continue where they stopped).
void writeAll(int fd, std::span<const std::byte> bytes, const std::string& name);
// Reads until `into` is full or the file ends; gives the bytes read.
std::size_t readFully(int fd, std::span<std::byte> into, const std::string& name);
// The same from `offset`, leaving the file position alone.
std::size_t readFullyAt(int fd, std::uint64_t offset, std::span<std::byte> into, const std::string& name);

// Streams read as they come (device nodes, pipes, files), with a main loop watching the
// descriptor: opened for reading without waiting (O_RDONLY | O_NONBLOCK | O_CLOEXEC), and read
// one read(2) at a time. readAvailable gives the bytes read now, 0 at the end of the stream,
// or none when nothing is waiting (EAGAIN).
Descriptor openStream(const std::filesystem::path& path);
std::optional<std::size_t> readAvailable(int fd, std::span<std::byte> into, const std::string& name);

} // namespace platform::files
