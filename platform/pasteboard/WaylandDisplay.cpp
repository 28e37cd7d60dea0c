/*
 * Opens a connection to the compositor and keeps a list of the globals it advertises. connect()
 * and adopt() both end in start(), which listens to the registry, waits one roundtrip for the list
 * to fill and only then binds the seat. global() and bind() search that list, which later registry
 * events go on changing whenever they are dispatched, by roundtrip() or by the main loop after
 * watch().
 */
#include "platform/pasteboard/WaylandDisplay.hpp"

#include "platform/log/CallbackGuard.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>

namespace platform::pasteboard {

// The registry listener and the main-loop source both hold this object's raw address, so it must
// stay in one place on the heap while they exist.
struct WaylandDisplay::Connection {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    std::vector<Global> globals;
    guint watch = 0; // the main-loop source of the connection's descriptor

    // The source goes first, so that readable() cannot run on a dying object, and the proxies go
    // before the display they belong to. The checks let a connection that failed partway through
    // start() be destroyed too.
    ~Connection() {
        if (watch) g_source_remove(watch);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
    }

    static void announced(void* data, wl_registry*, std::uint32_t name, const char* interface,
                          std::uint32_t version) noexcept {
        log::guardCallback("Wayland global", [&] {
            static_cast<Connection*>(data)->globals.push_back({interface, name, version});
        });
    }
    static void removed(void* data, wl_registry*, std::uint32_t name) noexcept {
        log::guardCallback("Wayland global removed", [&] {
            std::erase_if(static_cast<Connection*>(data)->globals, [name](const Global& g) { return g.name == name; });
        });
    }
    // libwayland keeps the pointer rather than a copy, so the listener has to outlive the
    // registry.
    static constexpr wl_registry_listener registryListener{announced, removed};

    static gboolean readable(gint, GIOCondition condition, gpointer data) noexcept {
        return log::guardCallback("Wayland events", gboolean{FALSE}, [&]() -> gboolean {
            auto* self = static_cast<Connection*>(data);
            bool failed = (condition & (G_IO_ERR | G_IO_HUP)) || wl_display_dispatch(self->display) < 0;
            // Clearing the id also keeps the destructor from removing a source that has already
            // ended.
            if (failed) self->watch = 0; // the source ends with this FALSE
            return failed ? FALSE : TRUE;
        });
    }
};

WaylandDisplay::WaylandDisplay(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

WaylandDisplay::~WaylandDisplay() = default;

std::shared_ptr<WaylandDisplay> WaylandDisplay::start(std::unique_ptr<Connection> connection) {
    if (!connection->display) return nullptr;
    connection->registry = wl_display_get_registry(connection->display);
    wl_registry_add_listener(connection->registry, &Connection::registryListener, connection.get());
    std::shared_ptr<WaylandDisplay> display(new WaylandDisplay(std::move(connection)));
    // The registry's first announcements arrive before this returns; without the wait the list
    // would be empty and the seat never found.
    if (!display->roundtrip()) return nullptr;
    display->connection_->seat = static_cast<wl_seat*>(display->bind(wl_seat_interface, 1));
    return display;
}

std::shared_ptr<WaylandDisplay> WaylandDisplay::connect() {
    auto connection = std::make_unique<Connection>();
    connection->display = wl_display_connect(nullptr);
    return start(std::move(connection));
}

std::shared_ptr<WaylandDisplay> WaylandDisplay::adopt(files::Descriptor socket) {
    auto connection = std::make_unique<Connection>();
    connection->display = wl_display_connect_to_fd(socket.get());
    if (connection->display) socket.release(); // the display closes it
    return start(std::move(connection));
}

wl_display* WaylandDisplay::display() const { return connection_->display; }

std::optional<WaylandDisplay::Global> WaylandDisplay::global(const char* interface) const {
    // Compares the text, not the pointers. With several globals of one interface the earliest
    // still listed wins, which is how the first seat is chosen.
    auto found = std::ranges::find(connection_->globals, std::string(interface), &Global::interface);
    if (found == connection_->globals.end()) return std::nullopt;
    return *found;
}

void* WaylandDisplay::bind(const wl_interface& interface, std::uint32_t version) const {
    auto found = global(interface.name);
    if (!found) return nullptr;
    // Binding above the advertised version is a protocol error that ends the connection, hence the
    // smaller one: 5 asked and 3 advertised binds 3, 1 asked and 7 advertised binds 1.
    return wl_registry_bind(connection_->registry, found->name, &interface, std::min(version, found->version));
}

wl_seat* WaylandDisplay::seat() const { return connection_->seat; }

bool WaylandDisplay::roundtrip() { return wl_display_roundtrip(connection_->display) >= 0; }

bool WaylandDisplay::flush() {
    return wl_display_flush(connection_->display) >= 0 && wl_display_get_error(connection_->display) == 0;
}

void WaylandDisplay::watch() {
    // A second source would overwrite the id of the first, which the destructor could then no
    // longer remove.
    if (connection_->watch) return;
    connection_->watch =
        g_unix_fd_add(wl_display_get_fd(connection_->display), static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
                      Connection::readable, connection_.get());
}

} // namespace platform::pasteboard
