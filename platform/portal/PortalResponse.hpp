#pragma once

#include "platform/portal/PortalResults.hpp"

#include <string>

namespace platform::portal {

// How a portal request ended. The first three are the portal's response codes (0, 1, 2; any
// other code reads as `ended`); `failed` is a call the portal refused or never answered.
struct PortalResponse {
    enum class Outcome { success, cancelled, ended, failed };

    Outcome outcome = Outcome::failed;
    PortalResults results;
    std::string error; // for `failed`: the D-Bus error's message

    bool succeeded() const { return outcome == Outcome::success; }
};

} // namespace platform::portal
