#pragma once

#include "platform/glib/GLibHandles.hpp"

#include <gio/gio.h>

#include <optional>
#include <string>

namespace platform::glib {

// A connection to the message bus at `address`, or to the session bus when absent; null when
// none answers (the reason in `failure` when given). A closed bus never ends the process.
ObjectPtr<GDBusConnection> connectBus(const std::optional<std::string>& address, GError** failure = nullptr);

} // namespace platform::glib
