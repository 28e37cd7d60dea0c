#include "platform/core/Files.hpp"

#include "platform/core/PlatformError.hpp"
#include "platform/core/Uuid.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::files {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, int error = errno) {
    throw PlatformError::posix(error, path.string());
}

// Owns a file descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the error close() gives (written data may fail to land here).
    int close() {
        int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

void writeFully(int fd, const std::byte* data, std::size_t size, const std::filesystem::path& path) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail(path);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

} // namespace

void writeAtomically(const std::filesystem::path& path, std::span<const std::byte> bytes, mode_t mode) {
    auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::string tempName = ".";
    tempName.append(path.filename().string()).append(".").append(Uuid::random().string()).append(".tmp");
    auto temp = folder / tempName;
    Descriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) fail(path);
    try {
        if (::fchmod(fd.get(), mode) != 0) fail(temp); // the umask must not widen or narrow it
        writeFully(fd.get(), bytes.data(), bytes.size(), temp);
        if (::fsync(fd.get()) != 0) fail(temp);
        if (fd.close() != 0) fail(temp);
        if (::rename(temp.c_str(), path.c_str()) != 0) fail(path);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // Make the rename itself durable; a failure here does not undo the write.
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

void writeAtomically(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    writeAtomically(path, std::as_bytes(std::span(text.data(), text.size())), mode);
}

std::vector<std::uint8_t> readAll(const std::filesystem::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail(path);
    std::vector<std::uint8_t> bytes;
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[64 * 1024];
    while (true) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(path);
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

std::string readText(const std::filesystem::path& path) {
    auto bytes = readAll(path);
    return std::string(bytes.begin(), bytes.end());
}

void createDirectories(const std::filesystem::path& path, mode_t mode) {
    if (path.empty()) return;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) fail(path, ENOTDIR);
        return;
    }
    if (errno != ENOENT) fail(path);
    if (path.has_parent_path() && path.parent_path() != path) createDirectories(path.parent_path(), mode);
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail(path);
    if (::stat(path.c_str(), &info) != 0) fail(path);
    if (!S_ISDIR(info.st_mode)) fail(path, ENOTDIR);
}

MappedFile::MappedFile(const std::filesystem::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail(path);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail(path);
    if (!S_ISREG(info.st_mode)) fail(path, EINVAL);
    size_ = static_cast<std::size_t>(info.st_size);
    if (size_ == 0) return;
    void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapped == MAP_FAILED) fail(path);
    data_ = mapped;
}

MappedFile::~MappedFile() { release(); }

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

void MappedFile::release() noexcept {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

} // namespace platform::files
