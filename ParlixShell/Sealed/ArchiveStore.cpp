#include "ParlixShell/Sealed/ArchiveStore.hpp"

#include "ParlixShell/Sealed/Secrets.hpp"
#include "ParlixShell/Sealed/StorageIdentity.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Host.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/TemporaryFile.hpp"

#include <algorithm>
#include <cerrno>

namespace parlix {
namespace {

// Creates the folder 0700 when missing; failures surface later, at the file operation.
void ensureFolder(platform::files::FileSystem& files, const std::filesystem::path& path) {
    try {
        platform::files::createDirectories(files, path, 0700);
    } catch (const std::exception&) {
    }
}

// Refuses a data folder whose records would be read from, and written to, somewhere else or
// someone else's: a symbolic link, an item that is no folder, a folder of another user. The
// key folder is refused the same way. A folder that is missing is left to the operation.
void requireOwnFolder(platform::files::FileSystem& files, const std::filesystem::path& folder) {
    const auto status = files.status(folder, platform::files::FollowLinks::no);
    if (!status) return;
    const auto path = folder.string();
    if (status->type == platform::files::FileType::symlink) {
        throw platform::PlatformError::posix(ELOOP, path, "the data folder is a symbolic link, not followed");
    }
    if (status->type != platform::files::FileType::directory) {
        throw platform::PlatformError::posix(ENOTDIR, path, "the data folder is not a folder");
    }
    if (status->owner != platform::host::effectiveUserId()) {
        throw platform::PlatformError::posix(EACCES, path,
                                             "the data folder belongs to user " + std::to_string(status->owner) +
                                                 ", not to this user (" +
                                                 std::to_string(platform::host::effectiveUserId()) + ")");
    }
}

ArchiveStore::TimePoint modificationTime(platform::files::FileSystem& files, const std::filesystem::path& path) {
    try {
        if (auto status = files.status(path, platform::files::FollowLinks::yes)) return status->modified;
    } catch (const platform::PlatformError&) {
    }
    return ArchiveStore::distantPast;
}

// The UUID of a listed name, only for the canonical form the store itself writes, so that
// every listed object can also be read and deleted under its name.
std::optional<platform::Uuid> objectId(const std::filesystem::path& name) {
    if (name.extension() != ".pxv") return std::nullopt;
    std::string stem = name.stem().string();
    auto id = platform::Uuid::parse(stem);
    if (!id || id->string() != stem) return std::nullopt;
    return id;
}

} // namespace

ArchiveStore::ArchiveStore(const Secrets& secrets, std::filesystem::path privateRoot, std::string purpose,
                           std::string folder, platform::files::FileSystem& files)
    : secrets_(&secrets), root_(std::move(privateRoot)), purpose_(std::move(purpose)), folder_(std::move(folder)),
      files_(files) {}

ArchiveStore ArchiveStore::drafts(const Secrets& secrets, const std::filesystem::path& privateRoot) {
    return {secrets, privateRoot, "draft", "drafts"};
}

ArchiveStore ArchiveStore::history(const Secrets& secrets, const std::filesystem::path& privateRoot) {
    return {secrets, privateRoot, "history", "history"};
}

std::filesystem::path ArchiveStore::defaultPrivateRoot() { return StorageIdentity::root() / "private"; }

const std::filesystem::path& ArchiveStore::prepareRoot(platform::files::FileSystem& files,
                                                       const std::filesystem::path& root) {
    ensureFolder(files, root);
    try {
        // Re-applied on every use, never through a link: that would open up whatever it names.
        requireOwnFolder(files, root);
        files.setPermissions(root, 0700);
    } catch (const platform::PlatformError&) {
    }
    return root;
}

std::filesystem::path ArchiveStore::privateRoot() const { return prepareRoot(files_, root_); }

std::filesystem::path ArchiveStore::directory() const {
    auto path = privateRoot() / folder_;
    ensureFolder(files_, path);
    return path;
}

std::filesystem::path ArchiveStore::fileFor(const platform::Uuid& id) const {
    return directory() / (id.string() + ".pxv");
}

std::filesystem::path ArchiveStore::ownDirectory() const {
    auto path = directory();
    requireOwnFolder(files_, root_);
    requireOwnFolder(files_, path);
    return path;
}

std::filesystem::path ArchiveStore::objectFile(const platform::Uuid& id) const {
    return ownDirectory() / (id.string() + ".pxv");
}

bool ArchiveStore::write(const platform::Uuid& id, platform::crypto::ByteView payload) const {
    try {
        Bytes envelope = secrets_->seal(payload, purpose_, id);
        // An object that could not be read back is not stored at all.
        if (envelope.size() > maximumObjectBytes) {
            throw platform::PlatformError::posix(EFBIG, {},
                                                 "the sealed object of " + std::to_string(envelope.size()) +
                                                     " bytes is larger than the limit of " +
                                                     std::to_string(maximumObjectBytes) + " bytes");
        }
        // Created 0600 before any byte lands, then moved over the old object in one step.
        platform::files::writeAtomically(files_, objectFile(id), std::as_bytes(std::span(envelope)), 0600);
        return true;
    } catch (const std::exception& e) {
        say("архив/" + folder_ + ": объект не сохранился — " + loggable(e.what()));
        return false;
    }
}

std::optional<ArchiveStore::Bytes> ArchiveStore::read(const platform::Uuid& id) const {
    Bytes data;
    try {
        data = platform::files::readRegularFile(files_, objectFile(id), maximumObjectBytes);
    } catch (const platform::PlatformError& e) {
        // A missing object is silent; one refused (a link, a FIFO, a device, a folder of the
        // wrong kind or an oversized file) says why.
        if (!e.is(platform::ErrorDomain::posix, ENOENT)) {
            say("архив/" + folder_ + ": объект " + id.string() + " не прочитан — " + loggable(e.what()));
        }
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    try {
        return secrets_->open(data, purpose_, id);
    } catch (const std::exception& e) {
        say("архив/" + folder_ + ": объект " + id.string() + " не открылся — " + loggable(e.what()));
        return std::nullopt;
    }
}

std::vector<ArchiveStore::Entry> ArchiveStore::entries() const {
    std::vector<std::filesystem::path> listed;
    try {
        listed = files_.get().list(ownDirectory());
    } catch (const platform::PlatformError& e) {
        if (!e.is(platform::ErrorDomain::posix, ENOENT)) {
            say("архив/" + folder_ + ": папка не просмотрена — " + loggable(e.what()));
        }
        return {};
    }
    std::vector<Entry> found;
    for (const auto& path : listed) {
        if (auto id = objectId(path.filename())) found.push_back({*id, modificationTime(files_, path)});
    }
    std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.at < b.at; });
    return found;
}

ArchiveStore::Loaded ArchiveStore::loadAll() const {
    Loaded loaded;
    for (const auto& entry : entries()) {
        if (auto payload = read(entry.id)) {
            loaded.payloads.emplace_back(entry.id, std::move(*payload));
        } else {
            ++loaded.unreadable;
        }
    }
    return loaded;
}

bool ArchiveStore::remove(const platform::Uuid& id) const {
    try {
        files_.get().remove(objectFile(id));
        return true;
    } catch (const platform::PlatformError& error) {
        say("архив/" + folder_ + ": объект " + id.string() + " не удалился — " + loggable(error.what()));
        return false;
    }
}

std::size_t ArchiveStore::sweepTemporaryFiles() const {
    std::size_t removed = 0;
    try {
        // The temporary files of object writes: ".<UUID>.pxv.<UUID>.tmp".
        removed = platform::files::TemporaryFile::removeAbandoned(
            files_.get(), ownDirectory(), [](const std::string& target) { return objectId(target).has_value(); });
    } catch (const std::exception& e) {
        say("архив/" + folder_ + ": временные файлы не просмотрены — " + loggable(e.what()));
    }
    if (removed > 0) say("архив/" + folder_ + ": убраны недописанные временные файлы: " + std::to_string(removed));
    return removed;
}

} // namespace parlix
