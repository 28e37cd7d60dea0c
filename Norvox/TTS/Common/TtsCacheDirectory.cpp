#include "Norvox/TTS/Common/TtsCacheDirectory.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/Paths.hpp"

namespace norvox::TtsCacheDirectory {

std::filesystem::path ensure(platform::files::FileSystem& files) {
    auto root = platform::paths::homeDirectory() / ".cache" / "norvox";
    // createDirectories treats a folder another caller made meanwhile as success.
    if (!platform::files::exists(files, root)) platform::files::createDirectories(files, root);
    return root;
}

} // namespace norvox::TtsCacheDirectory
