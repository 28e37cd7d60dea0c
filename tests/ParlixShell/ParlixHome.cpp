#include "tests/ParlixShell/ParlixHome.hpp"

#include "ParlixShell/Services/AppIdentity.hpp"
#include "platform/core/Files.hpp"

namespace testsupport {
namespace {

std::vector<std::unique_ptr<platform::Environment::ScopedOverride>> hideLocale() {
    std::vector<std::unique_ptr<platform::Environment::ScopedOverride>> hidden;
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
        hidden.push_back(std::make_unique<platform::Environment::ScopedOverride>(variable, std::nullopt));
    return hidden;
}

} // namespace

ParlixHome::DefaultAppName::DefaultAppName() { parlix::setAppName(parlix::defaultAppName); }

ParlixHome::DefaultAppName::~DefaultAppName() { parlix::setAppName(parlix::defaultAppName); }

ParlixHome::ParlixHome() : hiddenLocale_(hideLocale()) {}

ParlixHome::~ParlixHome() = default;

std::filesystem::path ParlixHome::supportFolder() const { return parlix::supportFolder(); }

void ParlixHome::writeSettings(const std::string& text) const {
    platform::files::createDirectories(supportFolder());
    platform::files::writeAtomically(settingsFile(), text);
}

} // namespace testsupport
