#pragma once

#include <filesystem>

// Standard folders, from the environment (through platform::Environment) on each call, so
// that tests can point HOME and the XDG variables at a temporary folder.
namespace platform::paths {

// $HOME, else the password database's home folder.
std::filesystem::path homeDirectory();
// The per-user data folder: $XDG_DATA_HOME when absolute, else ~/.local/share.
std::filesystem::path applicationSupportDirectory();
// The per-user cache folder: $XDG_CACHE_HOME when absolute, else ~/.cache.
std::filesystem::path cachesDirectory();
// $TMPDIR when set, else /tmp.
std::filesystem::path temporaryDirectory();
// The folder that holds the running executable (from /proc/self/exe); empty when the kernel
// does not say.
std::filesystem::path executableDirectory();

} // namespace platform::paths
