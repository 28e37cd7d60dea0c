/*
 * Works out the installation folder from the executable's path; main() reads that path from
 * /proc/self/exe and hands it to ofExecutable().
 */
#include "ParlixShell/Engines/AppBundle.hpp"

namespace parlix {

AppBundle AppBundle::ofExecutable(const std::filesystem::path& executable) {
    AppBundle bundle;
    // /opt/parlix/bin/parlix gives /opt/parlix.
    bundle.folder = executable.lexically_normal().parent_path().parent_path();
    auto resources = bundle.folder / "Resources";
    std::error_code error;
    if (std::filesystem::is_directory(resources, error)) bundle.resourceFolder = resources;
    return bundle;
}

AppBundle AppBundle::main() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // ofExecutable() drops the file name, so the folder becomes the working directory's parent.
    if (error) executable = std::filesystem::current_path(error) / "parlix";
    return ofExecutable(executable);
}

} // namespace parlix
