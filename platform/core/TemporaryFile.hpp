#pragma once

#include "platform/core/FileSystem.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <sys/types.h>

namespace platform::files {

// A new file beside `target` that replaces it in one step once complete: created exclusively
// as ".<name>.<UUID>.tmp" in the target's folder (so that the rename stays on one file system)
// with exactly `mode`, whatever the umask. commit() flushes it to the device, closes it,
// renames it over the target and flushes the folder; until then the target is untouched. A
// temporary file not committed is removed when destroyed (an error there is ignored, so a
// crashed file system leaves it behind). While open it holds its advisory lock (flock), so a
// sweep of leftovers can tell it from the file of a writer that died. Not synchronised: one
// thread writes it.
class TemporaryFile {
public:
    TemporaryFile(FileSystem& files, const std::filesystem::path& target, mode_t mode = 0644);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    File& file() { return *file_; }
    void write(std::span<const std::byte> bytes) { file_->write(bytes); }
    // Puts the file in the target's place. A failure before the rename removes the temporary
    // file and leaves the target as it was; a failure to flush the folder afterwards is ignored,
    // as the new content is in place.
    void commit();
    // Puts the file under the target's name only while that name is free, as a second link to
    // it (EEXIST when the target exists), then removes the temporary name; never replaces the
    // target. A kill between the two leaves the temporary name, unlocked, for a sweep.
    void commitAsNew();

    // The target's file name of a temporary file's name ".<target>.<UUID>.tmp"; none for any
    // other name.
    static std::optional<std::string> targetNameOf(const std::string& name);
    // Removes the temporary files directly in `folder` that writers left when they died (no
    // open file holds their lock) and whose target's name `isTarget` accepts; gives how many.
    // A folder that cannot be listed throws; a file that cannot be opened or removed is left.
    static std::size_t removeAbandoned(FileSystem& files, const std::filesystem::path& folder,
                                       const std::function<bool(const std::string&)>& isTarget);

private:
    FileSystem& files_;
    std::filesystem::path target_;
    std::filesystem::path path_;
    std::unique_ptr<File> file_;
    bool committed_ = false;
};

} // namespace platform::files
