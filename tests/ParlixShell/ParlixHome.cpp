#include "tests/ParlixShell/ParlixHome.hpp"

#include "ParlixShell/AppIdentity.hpp"
#include "ParlixShell/Settings.hpp"
#include "platform/core/Files.hpp"

namespace testsupport {
namespace {

void resetApplicationState() {
    parlix::setAppName(parlix::defaultAppName);
    parlix::Settings::unloadForTesting();
}

} // namespace

ParlixHome::ParlixHome() { resetApplicationState(); }

ParlixHome::~ParlixHome() { resetApplicationState(); }

std::filesystem::path ParlixHome::supportFolder() const { return parlix::supportFolder(); }

void ParlixHome::writeSettings(const std::string& text) const {
    platform::files::createDirectories(supportFolder());
    platform::files::writeAtomically(settingsFile(), text);
}

} // namespace testsupport
