#pragma once

#include <filesystem>
#include <optional>

namespace parlix {

// Where the application is installed: the folder that holds the program's folder and its
// Resources folder (the executable runs from <folder>/<bin>/, the island page and bundled
// models lie in <folder>/Resources/). A value; safe from any thread.
struct AppBundle {
    std::filesystem::path folder;                        // the installation folder
    std::optional<std::filesystem::path> resourceFolder; // <folder>/Resources, when it is a folder

    // The bundle of the executable at `executable`.
    static AppBundle ofExecutable(const std::filesystem::path& executable);
    // The bundle of the running program.
    static AppBundle main();
};

} // namespace parlix
