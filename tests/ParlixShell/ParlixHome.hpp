#pragma once

#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "ParlixShell/Services/Vault.hpp"
#include "platform/core/Environment.hpp"
#include "tests/support/TempHome.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A temporary HOME for the application with its services over it: the support folder lies
// inside it, and the settings, the interface strings and the recording folders are fresh
// objects, as in a new process. The application name is the default one, and the locale
// variables are hidden, so the interface language is English unless a test sets one.
// Tests of the application's parts create one per test; a second Settings over settingsFile()
// is what a restart reads.
class ParlixHome {
private:
    // The default application name from before the services are made until after they are gone.
    struct DefaultAppName {
        DefaultAppName();
        ~DefaultAppName();
    };

    DefaultAppName appName_;
    TempHome home_;
    std::vector<std::unique_ptr<platform::Environment::ScopedOverride>> hiddenLocale_;

public:
    ParlixHome();
    ~ParlixHome();
    ParlixHome(const ParlixHome&) = delete;
    ParlixHome& operator=(const ParlixHome&) = delete;

    const std::filesystem::path& path() const { return home_.path(); }
    std::filesystem::path supportFolder() const;
    std::filesystem::path settingsFile() const { return supportFolder() / "settings.json"; }
    // Writes settings.json by hand (as a user editing it would); creates the folder. Seen by
    // `settings` only before its first read.
    void writeSettings(const std::string& text) const;

    parlix::Settings settings{settingsFile()};
    parlix::I18n i18n{settings};
    parlix::Vault vault{settings, i18n};
};

} // namespace testsupport
