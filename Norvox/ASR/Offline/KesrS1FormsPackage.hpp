#pragma once

#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <optional>
#include <set>

namespace norvox {

// A model package ready for the compiler, which refuses symbolic links: the caller's package
// (its path resolved) when it holds no link, else a copy with every link replaced by what it
// points to, in a private folder "<temporary folder>/<random UUID>" that cleanup() removes.
// Links are looked for through the given file system, skipping folders that cannot be listed;
// files are copied with std::filesystem. Not thread-safe; each call makes its own folder.
struct KesrS1FormsPackage {
    std::filesystem::path url;                               // what to compile
    std::optional<std::filesystem::path> temporaryDirectory; // holds the copy; none when used in place

    // Throws KesrS1FormsError::invalidModel("Package contains a symbolic-link cycle") for a link
    // back into an enclosing folder, and the file system's errors; the temporary folder is gone then.
    static KesrS1FormsPackage prepare(const std::filesystem::path& packageURL,
                                      platform::files::FileSystem& files = platform::files::FileSystem::standard());
    // Removes the temporary folder, if any; never fails.
    void cleanup() const;

private:
    static void copyResolvingLinks(const std::filesystem::path& from, const std::filesystem::path& to,
                                   std::set<std::filesystem::path> ancestors);
};

} // namespace norvox
