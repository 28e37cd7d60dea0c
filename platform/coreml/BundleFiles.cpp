/*
 * Reads files of a model bundle and reports failures as the runtime's I/O error. resolveInside
 * turns a name from the bundle into a path and checks that it stays under the root; readRange and
 * readLimited do not repeat that check, so such a name must be resolved first. Both readers open
 * the file through openRegularFile, compare its size with the request before they allocate, and
 * fill the buffer with readFully. Errors pass through attempt, which translates POSIX ones, and
 * fail, which throws.
 */
#include "platform/coreml/BundleFiles.hpp"

#include "platform/core/FileSystem.hpp"
#include "platform/coreml/MLModelError.hpp"

#include <memory>

namespace platform::coreml::bundlefiles {
namespace {

[[noreturn]] void fail(const std::string& description, int posixError = 0, const std::string& path = {}) {
    std::shared_ptr<const PlatformError> underlying;
    // An error number of 0 means that no system call failed, as when a check here refuses a file;
    // the error then has no underlying one.
    if (posixError != 0) underlying = std::make_shared<PlatformError>(PlatformError::posix(posixError, path));
    PlatformError::UserInfo info{{ErrorKey::localizedDescription, description}};
    if (!path.empty()) info[ErrorKey::filePath] = path;
    throw PlatformError(MLModelErrorDomain, static_cast<int>(MLModelErrorCode::io), std::move(info),
                        std::move(underlying));
}

// Runs a file operation; a POSIX failure becomes the runtime's I/O error, saying `what` failed.
template <typename Operation>
auto attempt(const std::string& what, const std::filesystem::path& file, Operation&& operation) {
    try {
        return operation();
    } catch (const PlatformError& error) {
        // Errors of other domains go on unchanged; only POSIX ones are wrapped.
        if (error.domain() != ErrorDomain::posix) throw;
        fail(what + " " + file.string() + ".", error.code(), file.string());
    }
}

// A regular file opened for reading, with its size.
struct RegularFile {
    std::unique_ptr<files::File> file;
    // The size when the file was opened; readFully notices if fewer bytes can be read later.
    std::uint64_t size;
};

RegularFile openRegularFile(const std::filesystem::path& path) {
    auto file = attempt("Could not open", path,
                        [&] { return files::FileSystem::standard().open(path, {.access = files::Access::read}); });
    const auto status = attempt("Could not read", path, [&] { return file->status(); });
    // Refuses directories, devices and the like, for which a size would not tell how much can be
    // read.
    if (status.type != files::FileType::regular) fail(path.string() + " is not a regular file.", 0, path.string());
    return {std::move(file), status.size};
}

void readFully(const RegularFile& opened, std::uint64_t offset, std::byte* into, std::uint64_t length) {
    const auto& path = opened.file->path();
    const auto got = attempt("Could not read", path, [&] {
        // `into` must have room for `length` bytes; nothing here can check that.
        return opened.file->readAt(offset, std::span(into, static_cast<std::size_t>(length)));
    });
    if (got < length) fail(path.string() + " ended early.", 0, path.string());
}

} // namespace

std::filesystem::path resolveInside(const std::filesystem::path& root, std::string_view relativePath) {
    const std::string shown(relativePath);
    if (relativePath.empty() || relativePath.front() == '/' || relativePath.find('\\') != std::string_view::npos ||
        relativePath.find('\0') != std::string_view::npos) {
        fail("The bundle path \"" + shown + "\" is not a plain relative path.");
    }
    std::size_t start = 0;
    // The `<=` lets a trailing slash be seen: for "a/" start reaches 2, the size, and the empty
    // last component is refused.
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
    // canonical resolves links and fails on a missing file. The root is resolved as well, since
    // otherwise a root reached through a link would not match its own files.
    const auto realRoot = std::filesystem::canonical(root, error);
    if (error) fail("Could not open " + root.string() + ".", error.value(), root.string());
    const auto realFile = std::filesystem::canonical(candidate, error);
    if (error) fail("Could not open " + candidate.string() + ".", error.value(), candidate.string());
    const auto inside = realFile.lexically_relative(realRoot);
    // The comparison goes by whole components: with the root /m, a file that resolves to /m2/a
    // gives "../m2/a" and is refused, though "/m" is a prefix of its text.
    if (inside.empty() || *inside.begin() == "..") {
        fail("The bundle path \"" + shown + "\" leads outside the bundle.", 0, candidate.string());
    }
    return candidate;
}

std::vector<std::byte> readRange(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length) {
    const auto opened = openRegularFile(file);
    const auto size = opened.size;
    // Subtracting avoids the overflow that offset + length could have, and the first test keeps
    // size - offset from wrapping. With size 10 and offset 8, a length of 3 exceeds the 2 bytes
    // left; offset 10 with length 0 passes and gives an empty result.
    if (offset > size || length > size - offset) {
        fail(file.string() + " holds " + std::to_string(size) + " bytes, fewer than the " + std::to_string(length) +
                 " bytes at offset " + std::to_string(offset) + " the model needs.",
             0, file.string());
    }
    std::vector<std::byte> bytes(static_cast<std::size_t>(length));
    readFully(opened, offset, bytes.data(), length);
    return bytes;
}

std::string readLimited(const std::filesystem::path& file, std::uint64_t limit) {
    const auto opened = openRegularFile(file);
    const auto size = opened.size;
    // Checked before the allocation below, so the limit also bounds the memory used; a file of
    // exactly `limit` bytes is accepted.
    if (size > limit) {
        fail(file.string() + " is larger than " + std::to_string(limit) + " bytes.", 0, file.string());
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    readFully(opened, 0, reinterpret_cast<std::byte*>(text.data()), size);
    return text;
}

} // namespace platform::coreml::bundlefiles
