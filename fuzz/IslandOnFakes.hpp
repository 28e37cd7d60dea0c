#pragma once

#include "platform/core/Json.hpp"
#include "tests/ParlixShell/DictationRig.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// One run of the application on fakes (the island and its actions in a temporary HOME):
// `settings` is the settings file it starts with (none when empty), then every message is
// posted to the page bridge as the page's main frame would post it, each followed by a tick
// and by running every queue dry. A message that is not JSON is dropped, as the web view
// drops it.
inline void runIsland(std::string_view settings, const std::vector<std::string>& messages) {
    testsupport::DictationRig rig;
    if (!settings.empty()) rig.home.writeSettings(std::string(settings));
    rig.start();
    for (const auto& message : messages) {
        if (!platform::Json::accept(message)) continue;
        rig.post(message);
        rig.tickAt({700, 500});
        rig.drain();
        rig.journal->clear();
    }
}

} // namespace fuzz
