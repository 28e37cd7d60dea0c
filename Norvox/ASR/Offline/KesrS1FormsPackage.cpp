#include "Norvox/ASR/Offline/KesrS1FormsPackage.hpp"

#include "Norvox/ASR/Offline/KesrS1FormsError.hpp"
#include "platform/core/Paths.hpp"
#include "platform/core/Uuid.hpp"

namespace norvox {

namespace fs = std::filesystem;

namespace {

bool holdsLink(const fs::path& root) {
    std::error_code error;
    fs::recursive_directory_iterator entries(root, error);
    if (error) return false;
    for (const auto& entry : entries) {
        if (entry.is_symlink()) return true;
    }
    return false;
}

} // namespace

KesrS1FormsPackage KesrS1FormsPackage::prepare(const fs::path& packageURL) {
    const auto resolved = fs::canonical(packageURL);
    if (!holdsLink(resolved)) return {resolved, std::nullopt};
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
