/*
 * Turns a resource name into the path of a regular file directly inside one folder. An empty
 * folder stands for "no bundle": package() makes it when the executable's directory is unknown,
 * and url() then finds nothing without asking the file system.
 */
#include "Norvox/Foundation/ResourceBundle.hpp"

#include "platform/core/Paths.hpp"

#include <string>

namespace norvox {

ResourceBundle::ResourceBundle(platform::files::FileSystem& files, std::filesystem::path folder)
    : files_(&files), folder_(std::move(folder)) {}

ResourceBundle ResourceBundle::package(platform::files::FileSystem& files) {
    const auto beside = platform::paths::executableDirectory();
    if (beside.empty()) return {files, {}};
    return {files, beside / packageFolderName};
}

std::optional<std::filesystem::path> ResourceBundle::url(std::string_view name, std::string_view extension) const {
    if (folder_.empty() || name.empty()) return std::nullopt;
    std::string fileName(name);
    if (!extension.empty()) fileName += "." + std::string(extension);
    // A name holding a folder separator would leave the bundle: such a resource does not exist.
    if (fileName.find('/') != std::string::npos) return std::nullopt;
    auto path = folder_ / fileName;
    // Links are followed, so a link to a regular file counts as one; a folder of that name gives
    // none.
    const auto status = files_->status(path, platform::files::FollowLinks::yes);
    if (!status || status->type != platform::files::FileType::regular) return std::nullopt;
    return path;
}

} // namespace norvox
