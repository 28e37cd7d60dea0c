#pragma once

#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace norvox {

// The speech package's data files that are not built into the executable: a folder of
// resources looked up by name and extension. The package's own bundle is the folder
// "Norvox_Norvox.bundle" beside the running executable; tests hand in a folder of their own.
// Thread safety: immutable; lookups from any thread, as far as the file system allows.
class ResourceBundle {
public:
    static constexpr std::string_view packageFolderName = "Norvox_Norvox.bundle";

    ResourceBundle(platform::files::FileSystem& files, std::filesystem::path folder);
    // The package's bundle beside the running executable (it need not exist).
    static ResourceBundle package(platform::files::FileSystem& files);

    // The path of the file `name`.`extension` in the bundle; none when no such file is there.
    std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension) const;

    const std::filesystem::path& folder() const { return folder_; }

private:
    platform::files::FileSystem* files_;
    std::filesystem::path folder_;
};

} // namespace norvox
