#include "tests/ParlixShell/ParlixHome.hpp"

#include "ParlixShell/Services/AppIdentity.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "platform/core/Files.hpp"

namespace testsupport {
namespace {

void resetApplicationState() {
    parlix::setAppName(parlix::defaultAppName);
    parlix::Settings::unloadForTesting();
    parlix::I18n::resetForTesting();
}

} // namespace

ParlixHome::ParlixHome() {
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        hiddenLocale_.push_back(std::make_unique<platform::Environment::ScopedOverride>(variable, std::nullopt));
    }
    resetApplicationState();
}

ParlixHome::~ParlixHome() { resetApplicationState(); }

std::filesystem::path ParlixHome::supportFolder() const { return parlix::supportFolder(); }

void ParlixHome::writeSettings(const std::string& text) const {
    platform::files::createDirectories(supportFolder());
    platform::files::writeAtomically(settingsFile(), text);
}

} // namespace testsupport
