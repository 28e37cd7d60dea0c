#include "Norvox/ASR/Offline/KesrS1FormsPackage.hpp"

#include "Norvox/ASR/Offline/KesrS1FormsError.hpp"
#include "platform/core/Paths.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/Uuid.hpp"

#include <vector>

namespace norvox {

namespace fs = std::filesystem;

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
            const auto status = files.status(entry, platform::files::FollowLinks::no);
            if (!status) continue; // gone since the listing
            if (status->type == platform::files::FileType::symlink) return true;
            if (status->type == platform::files::FileType::directory) folders.push_back(entry);
        }
    }
    return false;
}

} // namespace

KesrS1FormsPackage KesrS1FormsPackage::prepare(const fs::path& packageURL, platform::files::FileSystem& files) {
    const auto resolved = fs::canonical(packageURL);
    if (!holdsLink(resolved, files)) return {resolved, std::nullopt};
    const auto root = platform::paths::temporaryDirectory() / platform::Uuid::random().string();
    fs::create_directories(root);
    auto name = packageURL.filename();
    if (name.empty()) name = packageURL.parent_path().filename();
    const auto destination = root / name;
    try {
        copyResolvingLinks(resolved, destination, {});
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(root, ignored);
        throw;
    }
    return {destination, root};
}

void KesrS1FormsPackage::copyResolvingLinks(const fs::path& from, const fs::path& to, std::set<fs::path> ancestors) {
    const auto resolved = fs::canonical(from);
    if (!fs::is_directory(resolved)) {
        fs::copy_file(resolved, to);
        return;
    }
    if (!ancestors.insert(resolved).second) {
        throw KesrS1FormsError::invalidModel("Package contains a symbolic-link cycle");
    }
    if (!fs::create_directory(to))
        throw fs::filesystem_error("exists already", to, std::make_error_code(std::errc::file_exists));
    for (const auto& child : fs::directory_iterator(resolved))
        copyResolvingLinks(child.path(), to / child.path().filename(), ancestors);
}

void KesrS1FormsPackage::cleanup() const {
    if (!temporaryDirectory) return;
    std::error_code ignored;
    fs::remove_all(*temporaryDirectory, ignored);
}

} // namespace norvox
