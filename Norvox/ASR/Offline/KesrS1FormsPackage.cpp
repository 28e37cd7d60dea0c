#include "Norvox/ASR/Offline/KesrS1FormsPackage.hpp"

#include "Norvox/ASR/Offline/KesrS1FormsError.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Paths.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/Uuid.hpp"

#include <cerrno>
#include <set>
#include <vector>

namespace norvox {

namespace fs = std::filesystem;
using platform::files::FileType;
using platform::files::FollowLinks;

namespace {

// Whether the tree under `root` holds a symbolic link, walked through `files` without recursion.
// A folder that cannot be listed is passed over with what is inside it; an entry whose kind
// cannot be read is an error.
bool holdsLink(const fs::path& root, platform::files::FileSystem& files) {
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
        const auto folder = std::move(folders.back());
        folders.pop_back();
        std::vector<fs::path> entries;
        try {
            entries = files.list(folder);
        } catch (const platform::PlatformError&) {
            continue;
        }
        for (const auto& entry : entries) {
            const auto status = files.status(entry, FollowLinks::no);
            if (!status) continue; // gone since the listing
            if (status->type == FileType::symlink) return true;
            if (status->type == FileType::directory) folders.push_back(entry);
        }
    }
    return false;
}

// Copies the tree `from` to the new path `to`, every link replaced by what it points to, depth
// first without recursion. A folder met again below itself (by device and inode, whichever
// path led there) is a cycle.
void copyResolvingLinks(platform::files::FileSystem& files, const fs::path& from, const fs::path& to) {
    // Entering `from` (copied to `to`), or leaving the folder `left`.
    struct Step {
        fs::path from;
        fs::path to;
        std::optional<platform::files::FileIdentity> left;
    };
    std::set<platform::files::FileIdentity> enclosing; // the folders being copied, outermost first
    std::vector<Step> steps{{from, to, std::nullopt}};
    while (!steps.empty()) {
        auto step = std::move(steps.back());
        steps.pop_back();
        if (step.left) {
            enclosing.erase(*step.left);
            continue;
        }
        const auto status = files.status(step.from, FollowLinks::yes);
        if (!status) throw platform::PlatformError::posix(ENOENT, step.from.string());
        if (status->type == FileType::regular) {
            platform::files::copyFile(files, step.from, step.to);
            continue;
        }
        if (status->type != FileType::directory) throw platform::PlatformError::posix(EINVAL, step.from.string());
        if (!enclosing.insert(status->identity).second)
            throw KesrS1FormsError::invalidModel("Package contains a symbolic-link cycle");
        files.createDirectory(step.to, 0755);
        steps.push_back({{}, {}, status->identity});
        for (auto& entry : files.list(step.from)) {
            auto target = step.to / entry.filename();
            steps.push_back({std::move(entry), std::move(target), std::nullopt});
        }
    }
}

void removeQuietly(platform::files::FileSystem& files, const fs::path& folder) {
    try {
        platform::files::removeAll(files, folder);
    } catch (const platform::PlatformError&) {
        // A leftover in the temporary folder is harmless.
    }
}

} // namespace

KesrS1FormsPackage KesrS1FormsPackage::prepare(const fs::path& packageURL, platform::files::FileSystem& files) {
    const auto resolved = files.resolve(packageURL);
    if (!holdsLink(resolved, files)) return {resolved, std::nullopt, &files};
    const auto root = platform::paths::temporaryDirectory() / platform::Uuid::random().string();
    platform::files::createDirectories(files, root);
    auto name = packageURL.filename();
    if (name.empty()) name = packageURL.parent_path().filename();
    const auto destination = root / name;
    try {
        copyResolvingLinks(files, resolved, destination);
    } catch (...) {
        removeQuietly(files, root);
        throw;
    }
    return {destination, root, &files};
}

void KesrS1FormsPackage::cleanup() const {
    if (temporaryDirectory && fileSystem) removeQuietly(*fileSystem, *temporaryDirectory);
}

} // namespace norvox
