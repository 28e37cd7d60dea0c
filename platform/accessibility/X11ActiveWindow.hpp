#pragma once

#include <memory>

namespace platform::accessibility {

// Which window holds the keyboard focus, as the X11 window manager tells every client (the
// root window's _NET_ACTIVE_WINDOW): none (the desktop clicked, or the manager's own window),
// the desktop window itself, one of this process's windows (by its _NET_WM_PID), or another
// application's. Unknown without an X11 session or a manager that keeps the property; under
// XWayland (WAYLAND_DISPLAY set) the property sees only the X11 windows, so it is not asked
// there. Its own connection to $DISPLAY, opened at first use; a window gone while it is read
// is an answer, not a fault. Main thread only.
class X11ActiveWindow {
public:
    enum class Holder { none, own, other, unknown };

    X11ActiveWindow();
    ~X11ActiveWindow();
    X11ActiveWindow(const X11ActiveWindow&) = delete;
    X11ActiveWindow& operator=(const X11ActiveWindow&) = delete;

    Holder holder();

    struct Connection;

private:
    std::unique_ptr<Connection> connection_;
    bool opened_ = false; // the connection was tried
};

} // namespace platform::accessibility
