#pragma once

#include "platform/core/Environment.hpp"
#include "tests/support/TempHome.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A temporary HOME for the application: the support folder lies inside it, the process-wide
// settings cache and interface language are dropped before and after, and the application name
// is the default one. The locale variables are hidden, so the interface language is English
// unless a test sets one.
// Tests of the application's parts create one per test.
class ParlixHome {
public:
    ParlixHome();
    ~ParlixHome();
    ParlixHome(const ParlixHome&) = delete;
    ParlixHome& operator=(const ParlixHome&) = delete;

    const std::filesystem::path& path() const { return home_.path(); }
    std::filesystem::path supportFolder() const;
    std::filesystem::path settingsFile() const { return supportFolder() / "settings.json"; }
    // Writes settings.json by hand (as a user editing it would); creates the folder.
    void writeSettings(const std::string& text) const;

private:
    TempHome home_;
    std::vector<std::unique_ptr<platform::Environment::ScopedOverride>> hiddenLocale_;
};

} // namespace testsupport
