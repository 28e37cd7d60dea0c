#pragma once

#include "platform/core/Descriptor.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct wl_display;
struct wl_interface;
struct wl_seat;

namespace platform::pasteboard {

// One connection to the Wayland compositor, shared by the backends that speak to it without a
// window of their own (the virtual keyboard, the data-control clipboard): the globals it
// advertises, its first seat, and its events dispatched on the main loop once watch() is
// called. Main thread only.
class WaylandDisplay {
public:
    // A global the compositor advertises.
    struct Global {
        std::string interface;
        std::uint32_t name = 0;
        std::uint32_t version = 0;
    };

    // The compositor of $WAYLAND_DISPLAY; null when there is none.
    static std::shared_ptr<WaylandDisplay> connect();
    // A compositor on a connected socket (a test's own); null when it does not answer.
    static std::shared_ptr<WaylandDisplay> adopt(files::Descriptor socket);

    ~WaylandDisplay();
    WaylandDisplay(const WaylandDisplay&) = delete;
    WaylandDisplay& operator=(const WaylandDisplay&) = delete;

    wl_display* display() const;
    // The global of `interface`, when advertised.
    std::optional<Global> global(const char* interface) const;
    // Binds the global of `interface` at `version` at most; null when it is not advertised.
    void* bind(const wl_interface& interface, std::uint32_t version) const;
    // The first seat; null when the compositor has none.
    wl_seat* seat() const;

    // Sends what is queued and handles what arrived until the compositor has answered; false
    // once the connection failed (a protocol error, a compositor gone).
    bool roundtrip();
    // Sends what is queued; false once the connection failed.
    bool flush();
    // From now on the compositor's events are handled on the thread-default main loop.
    void watch();

    struct Connection;

private:
    explicit WaylandDisplay(std::unique_ptr<Connection> connection);
    static std::shared_ptr<WaylandDisplay> start(std::unique_ptr<Connection> connection);

    std::unique_ptr<Connection> connection_;
};

} // namespace platform::pasteboard
