/*
 * Closes POSIX descriptors exactly once and wraps the system's read, write and open calls in the
 * loops they need. A Descriptor marks itself empty with -1 whenever it hands its number on, and
 * the functions below take plain numbers and leave ownership with the caller. Failures become
 * PlatformError, except in close(), which returns the error code.
 */
#include "platform/core/Descriptor.hpp"

#include "platform/core/PlatformError.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>
#include <utility>

namespace platform::files {

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

Descriptor::Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        // The old descriptor is closed first, as overwriting its number would leak it.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int Descriptor::release() noexcept { return std::exchange(fd_, -1); }

int Descriptor::close() noexcept {
    if (fd_ < 0) return EBADF;
    // No retry on EINTR: Linux has released the descriptor already, and another thread may own
    // the number by now.
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
}

void writeAll(int fd, std::span<const std::byte> bytes, const std::string& name) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw PlatformError::posix(errno, name);
        // A write may take only part of the data: if 3 of 10 bytes went out, the next round offers
        // the remaining 7.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

std::size_t readFully(int fd, std::span<std::byte> into, const std::string& name) {
    std::size_t total = 0;
    while (total < into.size()) {
        const ssize_t got = ::read(fd, into.data() + total, into.size() - total);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw PlatformError::posix(errno, name);
        // Zero means the end of the file, so a result smaller than `into` is how the caller learns
        // of it.
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    return total;
}

std::size_t readFullyAt(int fd, std::uint64_t offset, std::span<std::byte> into, const std::string& name) {
    // off_t is signed, so a larger offset would turn negative in the cast below.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        throw PlatformError::posix(EOVERFLOW, name);
    }
    std::size_t total = 0;
    while (total < into.size()) {
        const auto position = offset + total;
        // A read that starts within range can still reach the limit; it then stops short, like at
        // the end of a file.
        if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
        const ssize_t got = ::pread(fd, into.data() + total, into.size() - total, static_cast<off_t>(position));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw PlatformError::posix(errno, name);
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    return total;
}

Descriptor openStream(const std::filesystem::path& path) {
    int fd = -1;
    do {
        // With O_NONBLOCK, opening a named pipe for reading does not wait for a writer.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw PlatformError::posix(errno, path.string());
    return Descriptor(fd);
}

// Needs a non-blocking descriptor to report "nothing waiting", and a non-empty `into`: a read of
// zero bytes also returns 0, which looks like the end of the stream.
std::optional<std::size_t> readAvailable(int fd, std::span<std::byte> into, const std::string& name) {
    while (true) {
        const ssize_t got = ::read(fd, into.data(), into.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        throw PlatformError::posix(errno, name);
    }
}

} // namespace platform::files
