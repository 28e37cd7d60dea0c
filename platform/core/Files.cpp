/*
 * Builds whole-file and whole-tree operations from the single calls of a FileSystem. Writers fill
 * a TemporaryFile and make it take the target's place with commit() as the last step, so an
 * exception on the way skips the replacement; copies, and moves across file systems, take the same
 * path. Readers loop until a read comes back short, which by the contract of File::read means the
 * end of the file. MappedFile stands apart: it calls POSIX directly, so faults injected into a
 * FileSystem do not reach it.
 */
#include "platform/core/Files.hpp"

#include "platform/core/Descriptor.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/TemporaryFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::files {
namespace {

constexpr std::size_t chunkBytes = std::size_t{64} * 1024;

// The default argument is evaluated at each call, so fail(path) must directly follow the failed
// system call, before anything else can change errno.
[[noreturn]] void fail(const std::filesystem::path& path, int error = errno) {
    throw PlatformError::posix(error, path.string());
}

} // namespace

void copyFile(FileSystem& files, const std::filesystem::path& from, const std::filesystem::path& to) {
    auto source = files.open(from, {.access = Access::read});
    // The permissions come from the open file, so they belong to the content being copied even if
    // the path is replaced meanwhile.
    TemporaryFile copy(files, to, source->status().permissions);
    std::vector<std::byte> buffer(chunkBytes);
    for (;;) {
        const auto got = source->read(buffer);
        copy.write(std::span(buffer).first(got));
        // A file of exactly 131072 bytes takes two full reads and a third that gives 0, which ends
        // the loop.
        if (got < buffer.size()) break;
    }
    copy.commit();
}

void copyTree(FileSystem& files, const std::filesystem::path& from, const std::filesystem::path& to) {
    // Links are not followed, so a link to a folder is refused here with ENOTDIR.
    const auto folder = files.status(from, FollowLinks::no);
    if (!folder) fail(from, ENOENT);
    if (folder->type != FileType::directory) fail(from, ENOTDIR);
    // Made before its entries, which need it as their parent. An existing target fails with
    // EEXIST, so two trees are never merged.
    files.createDirectory(to, folder->permissions);
    for (const auto& entry : files.list(from)) {
        const auto status = files.status(entry, FollowLinks::no);
        // The entry vanished after it was listed; this is reported rather than leaving a silent
        // gap in the copy.
        if (!status) fail(entry, ENOENT);
        const auto target = to / entry.filename();
        if (status->type == FileType::directory) {
            copyTree(files, entry, target);
        } else if (status->type == FileType::regular) {
            copyFile(files, entry, target);
        } else {
            fail(entry, EINVAL);
        }
    }
}

void writeAtomically(FileSystem& files, const std::filesystem::path& path, std::span<const std::byte> bytes,
                     mode_t mode) {
    TemporaryFile temporary(files, path, mode);
    temporary.write(bytes);
    temporary.commit();
}

void writeAtomically(FileSystem& files, const std::filesystem::path& path, std::string_view text, mode_t mode) {
    writeAtomically(files, path, asBytes(text), mode);
}

void writeAtomically(const std::filesystem::path& path, std::span<const std::byte> bytes, mode_t mode) {
    writeAtomically(FileSystem::standard(), path, bytes, mode);
}

void writeAtomically(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    writeAtomically(FileSystem::standard(), path, asBytes(text), mode);
}

std::vector<std::uint8_t> readAll(FileSystem& files, const std::filesystem::path& path) {
    auto file = files.open(path, {.access = Access::read});
    std::vector<std::uint8_t> bytes;
    // The size is only a hint for reserving memory. A file that reports 0 but has content is still
    // read whole, and from 4 GiB on the vector simply grows as data arrives.
    if (const auto size = file->status().size; size > 0 && size < (std::uint64_t{1} << 32)) {
        bytes.reserve(static_cast<std::size_t>(size));
    }
    std::vector<std::byte> buffer(chunkBytes);
    for (;;) {
        const auto got = file->read(buffer);
        const auto* data = reinterpret_cast<const std::uint8_t*>(buffer.data());
        bytes.insert(bytes.end(), data, data + got);
        if (got < buffer.size()) break;
    }
    return bytes;
}

std::vector<std::uint8_t> readAll(const std::filesystem::path& path) { return readAll(FileSystem::standard(), path); }

std::vector<std::uint8_t> readRegularFile(FileSystem& files, const std::filesystem::path& path,
                                          std::uint64_t maximumBytes) {
    std::unique_ptr<File> file;
    try {
        file = files.open(path, {.access = Access::read, .noFollow = true, .nonBlocking = true});
    } catch (const PlatformError& error) {
        if (error.is(ErrorDomain::posix, ELOOP)) {
            throw PlatformError::posix(ELOOP, path.string(), "a symbolic link, not followed");
        }
        throw;
    }
    // Asked of the open file rather than the path, so type and size describe what is read below.
    const auto status = file->status();
    if (status.type != FileType::regular) {
        throw PlatformError::posix(EINVAL, path.string(), "not a regular file (a folder, FIFO, socket or device)");
    }
    const auto tooLarge = [&] {
        return PlatformError::posix(EFBIG, path.string(),
                                    "larger than the limit of " + std::to_string(maximumBytes) + " bytes");
    };
    if (status.size > maximumBytes) throw tooLarge();
    // One byte past the limit tells a file that grew since its status was read.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.size) + 1);
    std::size_t filled = 0;
    for (;;) {
        const auto got = file->read(std::as_writable_bytes(std::span(bytes).subspan(filled)));
        filled += got;
        if (filled < bytes.size() || got == 0) break;
        if (filled > maximumBytes) throw tooLarge();
        // Reached only with a full buffer within the limit, so there is room to grow to one byte
        // past it. With a limit of 100 and a reported size of 10, the buffer is 11 bytes; if the
        // file grew and fills it, it becomes 101, and filling that too means the file is too
        // large.
        bytes.resize(std::min<std::uint64_t>(bytes.size() + chunkBytes, maximumBytes + 1));
    }
    // Drops the spare bytes that were never filled.
    bytes.resize(filled);
    return bytes;
}

std::string readText(FileSystem& files, const std::filesystem::path& path) {
    auto bytes = readAll(files, path);
    return std::string(bytes.begin(), bytes.end());
}

std::string readText(const std::filesystem::path& path) { return readText(FileSystem::standard(), path); }

void createDirectories(FileSystem& files, const std::filesystem::path& path, mode_t mode) {
    if (path.empty()) return;
    // Follows links, so a link to a folder counts as an existing folder.
    if (auto status = files.status(path, FollowLinks::yes)) {
        if (status->type != FileType::directory) fail(path, ENOTDIR);
        return;
    }
    // Goes up to the nearest existing folder and creates on the way back: for "/a/b/c" with only
    // "/a" present, "/a/b" is made first, then "/a/b/c". A root is its own parent, so the
    // comparison ends the recursion there.
    if (path.has_parent_path() && path.parent_path() != path) createDirectories(files, path.parent_path(), mode);
    try {
        files.createDirectory(path, mode);
    } catch (const PlatformError& error) {
        if (error.code() != EEXIST) throw; // made meanwhile by someone else: checked below
    }
    // EEXIST does not tell what was created meanwhile, so the type is checked again.
    auto status = files.status(path, FollowLinks::yes);
    if (!status) fail(path, ENOENT);
    if (status->type != FileType::directory) fail(path, ENOTDIR);
}

void createDirectories(const std::filesystem::path& path, mode_t mode) {
    createDirectories(FileSystem::standard(), path, mode);
}

bool exists(FileSystem& files, const std::filesystem::path& path) {
    // A dangling link counts as present. Errors other than absence are thrown, not turned into
    // false.
    return files.status(path, FollowLinks::no).has_value();
}

void removeAll(FileSystem& files, const std::filesystem::path& path) {
    const auto status = files.status(path, FollowLinks::no);
    if (!status) return;
    if (status->type == FileType::directory) {
        // The contents go first, since remove() takes only an empty folder.
        for (const auto& entry : files.list(path))
            removeAll(files, entry);
    }
    try {
        files.remove(path);
    } catch (const PlatformError& error) {
        if (error.code() != ENOENT) throw; // gone meanwhile is what was wanted
    }
}

void renameOver(FileSystem& files, const std::filesystem::path& from, const std::filesystem::path& to) {
    try {
        files.rename(from, to);
        return;
    } catch (const PlatformError& error) {
        if (error.code() != EXDEV) throw;
    }
    // The copy must be committed before the source is removed; if it throws, `from` is still in
    // place.
    copyFile(files, from, to);
    try {
        files.remove(from);
    } catch (const PlatformError&) {
        // The content is in place; the source is only a stray copy now.
    }
}

MappedFile::MappedFile(const std::filesystem::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) fail(path);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail(path);
    if (!S_ISREG(info.st_mode)) fail(path, EINVAL);
    size_ = static_cast<std::size_t>(info.st_size);
    // mmap rejects a length of 0, so an empty file keeps a null pointer and has nothing to unmap.
    if (size_ == 0) return;
    // The mapping holds its own reference to the file and stays valid once the descriptor is
    // closed.
    void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapped == MAP_FAILED) fail(path);
    data_ = mapped;
}

MappedFile::~MappedFile() { release(); }

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
    // Emptied so that the destructor of `other` does not unmap the pages now owned here.
    other.data_ = nullptr;
    other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // Without this test a self-move would unmap the very pages it is meant to keep.
    if (this != &other) {
        release();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

void MappedFile::dropPages(std::span<const std::byte> range) const noexcept {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Bytes up to the next page boundary, 0 when already aligned. With 4096-byte pages, a range of
    // 10000 bytes starting 100 into a page gives a head of 3996; the 6004 left hold one whole
    // page, so 4096 bytes are dropped.
    const std::size_t head = (page - reinterpret_cast<std::uintptr_t>(range.data()) % page) % page;
    // Also keeps the unsigned subtraction below from wrapping.
    if (range.size() <= head) return;
    const std::size_t length = (range.size() - head) / page * page;
    // Advice only: a failure leaves the pages resident, which is all it costs.
    if (length > 0) ::madvise(const_cast<std::byte*>(range.data() + head), length, MADV_DONTNEED);
}

void MappedFile::release() noexcept {
    if (data_) ::munmap(data_, size_);
    // Cleared so that a second release does nothing.
    data_ = nullptr;
    size_ = 0;
}

} // namespace platform::files
