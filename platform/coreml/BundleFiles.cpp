#include "platform/coreml/BundleFiles.hpp"

#include "platform/coreml/MLModelError.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::coreml::bundlefiles {
namespace {

[[noreturn]] void fail(const std::string& description, int posixError = 0, const std::string& path = {}) {
    std::shared_ptr<const PlatformError> underlying;
    if (posixError != 0) underlying = std::make_shared<PlatformError>(PlatformError::posix(posixError, path));
    PlatformError::UserInfo info{{ErrorKey::localizedDescription, description}};
    if (!path.empty()) info[ErrorKey::filePath] = path;
    throw PlatformError(MLModelErrorDomain, static_cast<int>(MLModelErrorCode::io), std::move(info),
                        std::move(underlying));
}

class Descriptor {
public:
    explicit Descriptor(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) fail("Could not open " + file.string() + ".", errno, file.string());
    }
    ~Descriptor() { ::close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::uint64_t regularFileSize(const Descriptor& fd, const std::filesystem::path& file) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail("Could not read " + file.string() + ".", errno, file.string());
    if (!S_ISREG(info.st_mode)) fail(file.string() + " is not a regular file.", 0, file.string());
    return static_cast<std::uint64_t>(info.st_size);
}

void readFully(const Descriptor& fd, const std::filesystem::path& file, std::uint64_t offset, std::byte* into,
               std::uint64_t length) {
    while (length > 0) {
        ssize_t got = ::pread(fd.get(), into, static_cast<std::size_t>(length), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail("Could not read " + file.string() + ".", errno, file.string());
        if (got == 0) fail(file.string() + " ended early.", 0, file.string());
        into += got;
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::uint64_t>(got);
    }
}

} // namespace

std::filesystem::path resolveInside(const std::filesystem::path& root, std::string_view relativePath) {
    const std::string shown(relativePath);
    if (relativePath.empty() || relativePath.front() == '/' || relativePath.find('\\') != std::string_view::npos ||
        relativePath.find('\0') != std::string_view::npos) {
        fail("The bundle path \"" + shown + "\" is not a plain relative path.");
    }
    std::size_t start = 0;
    while (start <= relativePath.size()) {
        auto end = relativePath.find('/', start);
        if (end == std::string_view::npos) end = relativePath.size();
        auto component = relativePath.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") {
            fail("The bundle path \"" + shown + "\" is not a plain relative path.");
        }
        start = end + 1;
    }
    const auto candidate = root / relativePath;
    std::error_code error;
    const auto realRoot = std::filesystem::canonical(root, error);
    if (error) fail("Could not open " + root.string() + ".", error.value(), root.string());
    const auto realFile = std::filesystem::canonical(candidate, error);
    if (error) fail("Could not open " + candidate.string() + ".", error.value(), candidate.string());
    const auto inside = realFile.lexically_relative(realRoot);
    if (inside.empty() || *inside.begin() == "..") {
        fail("The bundle path \"" + shown + "\" leads outside the bundle.", 0, candidate.string());
    }
    return candidate;
}

std::vector<std::byte> readRange(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length) {
    Descriptor fd(file);
    const auto size = regularFileSize(fd, file);
    if (offset > size || length > size - offset) {
        fail(file.string() + " holds " + std::to_string(size) + " bytes, fewer than the " + std::to_string(length) +
                 " bytes at offset " + std::to_string(offset) + " the model needs.",
             0, file.string());
    }
    std::vector<std::byte> bytes(static_cast<std::size_t>(length));
    readFully(fd, file, offset, bytes.data(), length);
    return bytes;
}

std::string readLimited(const std::filesystem::path& file, std::uint64_t limit) {
    Descriptor fd(file);
    const auto size = regularFileSize(fd, file);
    if (size > limit) {
        fail(file.string() + " is larger than " + std::to_string(limit) + " bytes.", 0, file.string());
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    readFully(fd, file, 0, reinterpret_cast<std::byte*>(text.data()), size);
    return text;
}

} // namespace platform::coreml::bundlefiles
