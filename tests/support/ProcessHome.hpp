#pragma once

#include "tests/support/TempHome.hpp"

#include <map>
#include <optional>
#include <string>

namespace testsupport {

// A temporary HOME set in the real process environment, with the XDG data, config, cache and
// runtime folders below it, for tests whose libraries and helper programs read them there
// (GTK, GLib, D-Bus, AT-SPI, PulseAudio) rather than through platform::Environment. Create it
// before anything reads those variables (GLib keeps the first answer); the previous values
// come back when it is destroyed.
class ProcessHome {
public:
    ProcessHome();
    ~ProcessHome();
    ProcessHome(const ProcessHome&) = delete;
    ProcessHome& operator=(const ProcessHome&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }

private:
    TempDir folder_;
    std::map<std::string, std::optional<std::string>> previous_;
};

} // namespace testsupport
