/*
 * Points five environment variables of this process at a temporary folder and remembers what each
 * held, so that the destructor can put them back.
 */
#include "tests/support/ProcessHome.hpp"

#include <cstdlib>

namespace testsupport {

ProcessHome::ProcessHome() {
    const std::map<std::string, std::filesystem::path> folders = {
        {"HOME", folder_.path()},
        {"XDG_DATA_HOME", folder_ / ".local/share"},
        {"XDG_CONFIG_HOME", folder_ / ".config"},
        {"XDG_CACHE_HOME", folder_ / ".cache"},
        {"XDG_RUNTIME_DIR", folder_ / "runtime"},
    };
    for (const auto& [name, folder] : folders) {
        const char* value = std::getenv(name.c_str());
        // nullopt marks a variable that was unset, which the destructor removes again; one that
        // was set to empty text comes back empty.
        previous_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        std::filesystem::create_directories(folder);
        ::setenv(name.c_str(), folder.c_str(), 1);
    }
    // The XDG rules want the runtime folder open to its owner alone (mode 0700), while
    // create_directories follows the umask.
    std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);
}

ProcessHome::~ProcessHome() {
    for (const auto& [name, value] : previous_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

} // namespace testsupport
