/*
 * Asks the X server which window is active and sorts the answer into none, own, other or unknown.
 * The connection is opened on the first call to holder() and kept for later ones, and each answer
 * is read afresh from window properties. Whatever prevents the active window from being read ends
 * as unknown, never as none.
 */
#include "platform/accessibility/X11ActiveWindow.hpp"

#include "platform/core/Environment.hpp"
#include "platform/core/Process.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::accessibility {

// Owns the link from the moment it is made. xcb_connect returns an object even when connecting
// fails, and that one must be disconnected as well.
struct X11ActiveWindow::Connection {
    xcb_connection_t* link = nullptr;
    xcb_window_t root = XCB_NONE;
    ~Connection() {
        if (link) xcb_disconnect(link);
    }
};

namespace {

using Reply = std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>;

// Looks the name up without creating it (the 1 means only if it exists). A name the server has
// never seen gives XCB_ATOM_NONE, and then no window can have that property.
xcb_atom_t atom(xcb_connection_t* link, std::string_view name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(link, xcb_intern_atom(link, 1, static_cast<std::uint16_t>(name.size()), name.data()),
                              nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The 32-bit values of `window`'s property `name` of `type`; absent when it has none (or the
// window is gone: the error comes back as a missing reply).
std::optional<std::vector<std::uint32_t>> values(xcb_connection_t* link, xcb_window_t window, std::string_view name,
                                                 xcb_atom_t type) {
    auto property = atom(link, name);
    if (property == XCB_ATOM_NONE) return std::nullopt;
    constexpr std::uint32_t longest = 64; // 32-bit values read at most
    Reply reply(xcb_get_property_reply(link, xcb_get_property(link, 0, window, property, type, 0, longest), nullptr),
                &std::free);
    // A property that is missing or of another type comes back as a valid reply with a different
    // type, so a reply alone proves nothing.
    if (!reply || reply->type != type || reply->format != 32) return std::nullopt;
    auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes, so 12 bytes make three values. They are copied out because the reply
    // is freed on return.
    auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / sizeof(std::uint32_t);
    return std::vector<std::uint32_t>(data, data + count);
}

bool isDesktop(xcb_connection_t* link, xcb_window_t window) {
    auto types = values(link, window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM);
    auto desktop = atom(link, "_NET_WM_WINDOW_TYPE_DESKTOP");
    // The type property is a list, so the desktop type may stand anywhere in it.
    return types && desktop != XCB_ATOM_NONE && std::find(types->begin(), types->end(), desktop) != types->end();
}

} // namespace

// Defaulted below the definition of Connection, since deleting one needs the complete type.
X11ActiveWindow::X11ActiveWindow() = default;
X11ActiveWindow::~X11ActiveWindow() = default;

X11ActiveWindow::Holder X11ActiveWindow::holder() {
    if (!opened_) {
        // Set before the attempt, so a failed connection is not retried and later calls go on
        // answering unknown.
        opened_ = true;
        if (!Environment::isSet("WAYLAND_DISPLAY") && Environment::isSet("DISPLAY")) {
            auto connection = std::make_unique<Connection>();
            int screen = 0;
            connection->link = xcb_connect(nullptr, &screen);
            if (!xcb_connection_has_error(connection->link)) {
                auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection->link));
                // The roots form a list that can only be stepped through: for screen 1 it advances
                // once. The root stays XCB_NONE if the list ends first, and the connection is then
                // closed at the end of this block.
                for (int i = 0; i < screen && roots.rem > 0; ++i)
                    xcb_screen_next(&roots);
                if (roots.rem > 0) connection->root = roots.data->root;
            }
            if (connection->root != XCB_NONE) connection_ = std::move(connection);
        }
    }
    // Checked on every call, as a connection that once worked can break later.
    if (!connection_ || xcb_connection_has_error(connection_->link)) return Holder::unknown;
    auto* link = connection_->link;
    auto active = values(link, connection_->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    if (!active) return Holder::unknown; // no window manager that keeps it
    if (active->empty() || active->front() == XCB_NONE || isDesktop(link, active->front())) return Holder::none;
    auto pid = values(link, active->front(), "_NET_WM_PID", XCB_ATOM_CARDINAL);
    // The process id is a property that a window may lack; without it the window counts as another
    // application's.
    if (pid && !pid->empty() && static_cast<long>(pid->front()) == process::currentId()) return Holder::own;
    return Holder::other;
}

} // namespace platform::accessibility
