#include "platform/core/TemporaryFile.hpp"

#include "platform/core/PlatformError.hpp"
#include "platform/core/Uuid.hpp"

namespace platform::files {
namespace {

std::filesystem::path folderOf(const std::filesystem::path& target) {
    return target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
}

constexpr std::string_view suffix = ".tmp";

std::filesystem::path temporaryPath(const std::filesystem::path& target) {
    return folderOf(target) / ("." + target.filename().string() + "." + Uuid::random().string() + std::string(suffix));
}

void syncFolderQuietly(FileSystem& files, const std::filesystem::path& target) {
    try {
        files.syncDirectory(folderOf(target));
    } catch (...) {
        // The new name is in place; only its durability across a power cut is unsure.
    }
}

} // namespace

TemporaryFile::TemporaryFile(FileSystem& files, const std::filesystem::path& target, mode_t mode)
    : files_(files), target_(target), path_(temporaryPath(target)) {
    try {
        file_ = files_.open(path_, {.access = Access::write, .create = true, .exclusive = true, .mode = mode});
    } catch (const PlatformError& error) {
        throw PlatformError::posix(error.code(), target_.string()); // the caller knows the target, not this name
    }
    try {
        files_.setPermissions(path_, mode); // the umask must neither widen nor narrow it
    } catch (...) {
        file_.reset();
        try {
            files_.remove(path_);
        } catch (...) {
        }
        throw;
    }
    try {
        // Held until the file is closed: a sweep of temporary files left by killed writers
        // tells a live writer's file (locked) from a dead one's. Best effort: without locks
        // the write goes on.
        file_->tryLock();
    } catch (const PlatformError&) {
    }
}

TemporaryFile::~TemporaryFile() {
    if (committed_) return;
    file_.reset();
    try {
        files_.remove(path_);
    } catch (...) {
        // Left behind; the name marks it as a temporary file.
    }
}

void TemporaryFile::commit() {
    file_->sync();
    file_->close();
    files_.rename(path_, target_);
    committed_ = true;
    syncFolderQuietly(files_, target_);
}

void TemporaryFile::commitAsNew() {
    file_->sync();
    // Linked while still open and locked, so that no sweep takes the file in between.
    files_.link(path_, target_);
    committed_ = true;
    file_.reset();
    try {
        files_.remove(path_);
    } catch (...) {
        // The target holds the file; the unlocked temporary name is left for a sweep.
    }
    syncFolderQuietly(files_, target_);
}

std::optional<std::string> TemporaryFile::targetNameOf(const std::string& name) {
    constexpr std::size_t uuidLength = 36;
    constexpr std::size_t tail = 1 + uuidLength + suffix.size(); // ".<UUID>.tmp"
    if (name.size() <= 1 + tail || name.front() != '.' || !name.ends_with(suffix)) return std::nullopt;
    const auto uuidAt = name.size() - suffix.size() - uuidLength;
    if (name[uuidAt - 1] != '.' || !Uuid::parse(std::string_view(name).substr(uuidAt, uuidLength))) {
        return std::nullopt;
    }
    return name.substr(1, name.size() - 1 - tail);
}

std::size_t TemporaryFile::removeAbandoned(FileSystem& files, const std::filesystem::path& folder,
                                           const std::function<bool(const std::string&)>& isTarget) {
    std::size_t removed = 0;
    for (const auto& path : files.list(folder)) {
        const auto target = targetNameOf(path.filename().string());
        if (!target || !isTarget(*target)) continue;
        try {
            // A live writer holds its temporary file locked until it is renamed or removed.
            auto file = files.open(path, {.access = Access::read, .noFollow = true, .nonBlocking = true});
            if (!file->tryLock()) continue;
            files.remove(path);
            ++removed;
        } catch (const PlatformError&) {
            // Gone meanwhile or not ours to remove: left as it is.
        }
    }
    return removed;
}

} // namespace platform::files
