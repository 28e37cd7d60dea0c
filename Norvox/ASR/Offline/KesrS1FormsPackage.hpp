#pragma once

#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <optional>

namespace norvox {

// A model package ready for the compiler, which refuses symbolic links: the caller's package
// (its path resolved) when it holds no link, else a copy with every link replaced by what it
// points to, in a private folder "<temporary folder>/<random UUID>" that cleanup() removes.
// Everything goes through the given file system: the search for links skips folders that cannot
// be listed; the copy walks the tree without recursion, however deep the package. Not
// thread-safe; each call makes its own folder.
struct KesrS1FormsPackage {
    std::filesystem::path url;                               // what to compile
    std::optional<std::filesystem::path> temporaryDirectory; // holds the copy; none when used in place
    platform::files::FileSystem* fileSystem = nullptr;       // where the copy lies; outlives the package

    // Throws KesrS1FormsError::invalidModel("Package contains a symbolic-link cycle") for a link
    // back into an enclosing folder, and the file system's errors (a dangling link is ENOENT, a
    // special file EINVAL); the temporary folder is gone then.
    static KesrS1FormsPackage prepare(const std::filesystem::path& packageURL, platform::files::FileSystem& files);
    // Removes the temporary folder, if any; never fails.
    void cleanup() const;
};

} // namespace norvox
