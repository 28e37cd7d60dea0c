#include "platform/core/TemporaryFile.hpp"

#include "platform/core/PlatformError.hpp"
#include "platform/core/Uuid.hpp"

namespace platform::files {
namespace {

std::filesystem::path folderOf(const std::filesystem::path& target) {
    return target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
}

std::filesystem::path temporaryPath(const std::filesystem::path& target) {
    return folderOf(target) / ("." + target.filename().string() + "." + Uuid::random().string() + ".tmp");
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
    try {
        files_.syncDirectory(folderOf(target_));
    } catch (...) {
    }
}

} // namespace platform::files
