/*
 * Works out the user's folders from an environment variable first and a fallback second, treating
 * an empty variable like an unset one. The XDG folders fall back to a path below homeDirectory(),
 * so HOME moves them too.
 */
#include "platform/core/Paths.hpp"

#include "platform/core/Environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform::paths {
namespace {

std::filesystem::path xdgFolder(const char* variable, const char* fallbackBelowHome) {
    if (auto value = Environment::get(variable); value && !value->empty()) {
        std::filesystem::path path(*value);
        // A relative value is ignored: XDG_CACHE_HOME=cache yields ~/.cache.
        if (path.is_absolute()) return path;
    }
    return homeDirectory() / fallbackBelowHome;
}

} // namespace

std::filesystem::path homeDirectory() {
    if (auto home = Environment::get("HOME"); home && !home->empty()) return *home;
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, leaving `found` null. The entry's
    // strings live in `buffer`, so the path is copied out before it goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return "/";
}

std::filesystem::path applicationSupportDirectory() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path cachesDirectory() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path temporaryDirectory() {
    if (auto value = Environment::get("TMPDIR"); value && !value->empty()) return *value;
    return "/tmp";
}

std::filesystem::path executableDirectory() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : executable.parent_path();
}

} // namespace platform::paths
