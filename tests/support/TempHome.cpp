/*
 * Makes uniquely named temporary folders and, for TempHome, points the home, data, cache and temp
 * variables into one while the object lives.
 */
#include "tests/support/TempHome.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {
namespace {

std::filesystem::path makeTempFolder(const char* prefix) {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string,
    // and it holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

void removeQuietly(const std::filesystem::path& path) {
    // With an error code remove_all reports file errors without throwing, which matters because
    // both destructors call this.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

} // namespace

TempHome::TempHome() : root_(makeTempFolder("parlix-home-")) {
    std::filesystem::create_directories(dataHome());
    std::filesystem::create_directories(cacheHome());
    std::filesystem::create_directories(tmp());
    using platform::Environment;
    overrides_.push_back(std::make_unique<Environment::ScopedOverride>("HOME", root_.string()));
    overrides_.push_back(std::make_unique<Environment::ScopedOverride>("XDG_DATA_HOME", dataHome().string()));
    overrides_.push_back(std::make_unique<Environment::ScopedOverride>("XDG_CACHE_HOME", cacheHome().string()));
    overrides_.push_back(std::make_unique<Environment::ScopedOverride>("TMPDIR", tmp().string()));
}

TempHome::~TempHome() {
    // The overrides end before the folder is deleted, so the variables do not name a folder that
    // is already gone.
    overrides_.clear();
    removeQuietly(root_);
}

TempDir::TempDir() : path_(makeTempFolder("parlix-test-")) {}

TempDir::~TempDir() { removeQuietly(path_); }

} // namespace testsupport
