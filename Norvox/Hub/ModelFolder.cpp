/*
 * Finds the models root for a model folder by working on the path's text alone, without looking at
 * the disk.
 */
#include "Norvox/Hub/ModelFolder.hpp"

namespace norvox::modelfolder {

std::filesystem::path normalized(const std::filesystem::path& folder) {
    auto path = folder.lexically_normal();
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

std::filesystem::path hubRoot(const std::filesystem::path& folder) { return normalized(folder).parent_path(); }

} // namespace norvox::modelfolder
