#pragma once

#include "platform/glib/GLibHandles.hpp"

#include <gio/gio.h>

#include <functional>
#include <string>

namespace platform::portal {

// A subscription to one signal the portal service sends on one object path, held until
// destroyed or reset. The handler runs on the main context of the thread that subscribed,
// outside any lock, and never after the subscription is dropped on that thread; an exception
// it throws is logged and stops there. A handler that reaches its owner holds it weakly.
// Move-only; a moved-into subscription drops the one it held after the new one was made, so
// GDBus keeps knowing the portal's owner throughout.
class PortalSignal {
public:
    using Handler = std::function<void(GVariant* parameters)>;

    PortalSignal() = default;
    PortalSignal(GDBusConnection* bus, const char* interface, const char* member, const std::string& path,
                 Handler handler);
    ~PortalSignal();
    PortalSignal(PortalSignal&& other) noexcept;
    PortalSignal& operator=(PortalSignal&& other) noexcept;
    PortalSignal(const PortalSignal&) = delete;
    PortalSignal& operator=(const PortalSignal&) = delete;

    void reset() noexcept;
    explicit operator bool() const { return id_ != 0; }

private:
    glib::ObjectPtr<GDBusConnection> bus_;
    guint id_ = 0;
};

} // namespace platform::portal
