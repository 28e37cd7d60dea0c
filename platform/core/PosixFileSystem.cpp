/*
 * Carries out file operations through direct system calls and turns their failures into
 * PlatformError values holding the errno and the path. PosixFileSystem::open translates the
 * options into open(2) flags and hands the descriptor to a PosixFile, which owns it and works on
 * it from then on. The other operations take paths, so each call looks its path up anew. Both
 * status calls share statusOf, so a file reads the same by path or by descriptor.
 */
#include "platform/core/PosixFileSystem.hpp"

#include "platform/core/Descriptor.hpp"
#include "platform/core/PlatformError.hpp"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform::files {
namespace {

// The default argument is evaluated at the call, so errno is captured before path.string() can
// allocate and change it.
[[noreturn]] void throwErrno(const std::filesystem::path& path, int error = errno) {
    throw PlatformError::posix(error, path.string());
}

FileType typeOf(mode_t mode) {
    if (S_ISREG(mode)) return FileType::regular;
    if (S_ISDIR(mode)) return FileType::directory;
    if (S_ISLNK(mode)) return FileType::symlink;
    return FileType::other;
}

FileStatus statusOf(const struct stat& info) {
    using namespace std::chrono;
    const auto since = seconds(info.st_mtim.tv_sec) + nanoseconds(info.st_mtim.tv_nsec);
    // The mask 07777 keeps the permission, set-ID and sticky bits and drops the file type, which
    // typeOf reports separately.
    return {typeOf(info.st_mode),
            static_cast<std::uint64_t>(info.st_size),
            info.st_mode & 07777,
            system_clock::time_point(duration_cast<system_clock::duration>(since)),
            info.st_uid,
            FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)}};
}

int flagsOf(const OpenOptions& options) {
    int flags = O_CLOEXEC;
    // The access modes are values of one field rather than independent bits, so exactly one is
    // chosen.
    switch (options.access) {
    case Access::read: flags |= O_RDONLY; break;
    case Access::write: flags |= O_WRONLY; break;
    case Access::readWrite: flags |= O_RDWR; break;
    }
    if (options.create) flags |= O_CREAT;
    if (options.exclusive) flags |= O_EXCL;
    if (options.truncate) flags |= O_TRUNC;
    if (options.append) flags |= O_APPEND;
    if (options.noFollow) flags |= O_NOFOLLOW;
    if (options.nonBlocking) flags |= O_NONBLOCK;
    return flags;
}

// An open file over its descriptor.
class PosixFile final : public File {
public:
    PosixFile(std::filesystem::path path, Descriptor fd)
        : path_(std::move(path)), name_(path_.string()), fd_(std::move(fd)) {}

    const std::filesystem::path& path() const override { return path_; }
    void write(std::span<const std::byte> bytes) override { writeAll(fd_.get(), bytes, name_); }
    std::size_t read(std::span<std::byte> into) override { return readFully(fd_.get(), into, name_); }
    std::size_t readAt(std::uint64_t offset, std::span<std::byte> into) override {
        return readFullyAt(fd_.get(), offset, into, name_);
    }
    void truncate(std::uint64_t size) override {
        // A size beyond off_t would not survive the cast below, so it is refused before the file
        // is touched.
        if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) throwErrno(path_, EFBIG);
        if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) throwErrno(path_);
    }
    void sync() override {
        if (::fsync(fd_.get()) != 0) throwErrno(path_);
    }
    FileStatus status() override {
        struct stat info {};
        if (::fstat(fd_.get(), &info) != 0) throwErrno(path_);
        return statusOf(info);
    }
    // Takes an exclusive flock(2) lock without waiting; false means a conflicting lock is held,
    // and an interrupted call is repeated. The lock belongs to this open of the file, so a second
    // open conflicts with it even within the same process.
    bool tryLock() override {
        while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return false;
            if (errno != EINTR) throwErrno(path_);
        }
        return true;
    }
    void close() override {
        if (int error = fd_.close(); error != 0) throwErrno(path_, error);
    }

private:
    // Must stay declared before name_: members are initialised in declaration order, and name_ is
    // built from path_.
    std::filesystem::path path_;
    std::string name_;
    Descriptor fd_;
};

// Closes a folder listing on every path.
struct DirectoryCloser {
    void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

// Frees what realpath(3) allocated.
struct FreeDeleter {
    void operator()(char* text) const noexcept { std::free(text); }
};

} // namespace

std::unique_ptr<File> PosixFileSystem::open(const std::filesystem::path& path, const OpenOptions& options) {
    int fd;
    // A signal can interrupt an open that waits, for example on a FIFO, so EINTR leads to another
    // try.
    do {
        fd = ::open(path.c_str(), flagsOf(options), options.mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throwErrno(path);
    return std::make_unique<PosixFile>(path, Descriptor(fd));
}

std::optional<FileStatus> PosixFileSystem::status(const std::filesystem::path& path, FollowLinks follow) {
    struct stat info {};
    const int result = follow == FollowLinks::yes ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (result == 0) return statusOf(info);
    // ENOTDIR means a parent in the path is not a folder, so nothing can exist there either. Other
    // failures, such as EACCES, leave the question open and throw.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throwErrno(path);
}

std::filesystem::path PosixFileSystem::resolve(const std::filesystem::path& path) {
    // Given a null buffer, realpath allocates the result itself; FreeDeleter releases it after the
    // copy into the returned path.
    std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
    if (!resolved) throwErrno(path);
    return resolved.get();
}

std::vector<std::filesystem::path> PosixFileSystem::list(const std::filesystem::path& folder) {
    std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(folder.c_str()));
    if (!directory) throwErrno(folder);
    std::vector<std::filesystem::path> entries;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared before each call, as building an entry may change it, and tested after the
        // loop.
        errno = 0;
        // Safe here: each listing reads a stream of its own.
        const dirent* entry = ::readdir(directory.get()); // NOLINT(concurrency-mt-unsafe)
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") entries.push_back(folder / name);
    }
    if (errno != 0) throwErrno(folder);
    return entries;
}

void PosixFileSystem::createDirectory(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) throwErrno(path);
}

void PosixFileSystem::remove(const std::filesystem::path& path) {
    // On Linux, unlink refuses a folder with EISDIR, which leads on to rmdir; that removes only an
    // empty folder. A symbolic link is removed itself, not its target.
    if (::unlink(path.c_str()) == 0) return;
    if (errno != EISDIR) throwErrno(path);
    if (::rmdir(path.c_str()) != 0) throwErrno(path);
}

void PosixFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Two paths are involved but the error names one: `from` for EXDEV and ENOENT, `to` for other
    // codes. An existing target file is replaced atomically.
    if (::rename(from.c_str(), to.c_str()) != 0) throwErrno(errno == EXDEV || errno == ENOENT ? from : to);
}

void PosixFileSystem::link(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Unlike rename, link does not replace an existing `to`; it fails with EEXIST, reported
    // against `to`.
    if (::link(from.c_str(), to.c_str()) != 0) throwErrno(errno == EXDEV || errno == ENOENT ? from : to);
}

void PosixFileSystem::setPermissions(const std::filesystem::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) throwErrno(path);
}

void PosixFileSystem::syncDirectory(const std::filesystem::path& folder) {
    // New, renamed or removed entries are made durable by an fsync of the folder itself, which can
    // be opened only for reading. The explicit close lets a close failure throw.
    auto file = open(folder, {.access = Access::read});
    file->sync();
    file->close();
}

std::uint64_t PosixFileSystem::availableSpace(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) throwErrno(path);
    // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks of
    // 4096 give 4096000 bytes.
    const auto blocks = static_cast<std::uint64_t>(info.f_bavail);
    const auto blockSize = static_cast<std::uint64_t>(info.f_frsize);
    // A product beyond 64 bits is reported as the maximum instead of wrapping to a small number;
    // the zero test guards the division.
    if (blockSize != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / blockSize) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return blocks * blockSize;
}

} // namespace platform::files
