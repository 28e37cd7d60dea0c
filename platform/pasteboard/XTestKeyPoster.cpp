/*
 * Sends a synthetic Ctrl+V to the X server over a connection that is opened on the first paste and
 * then kept. postPaste reads which keys are down, releases the modifiers among them, types the
 * shortcut and presses those modifiers again, in that order. The availability check opens a
 * connection of its own and closes it before returning.
 */
#include "platform/pasteboard/XTestKeyPoster.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <vector>

namespace platform::pasteboard {
namespace {

constexpr std::array heldModifiers{XK_Shift_L, XK_Shift_R, XK_Control_L,   XK_Control_R,        XK_Alt_L,
                                   XK_Alt_R,   XK_Meta_L,  XK_Meta_R,      XK_Super_L,          XK_Super_R,
                                   XK_Hyper_L, XK_Hyper_R, XK_Mode_switch, XK_ISO_Level3_Shift, XK_ISO_Level5_Shift};

bool isModifier(KeySym symbol) {
    return std::find(heldModifiers.begin(), heldModifiers.end(), symbol) != heldModifiers.end();
}

} // namespace

struct XTestKeyPoster::Connection {
    struct Closer {
        void operator()(::Display* display) const { XCloseDisplay(display); }
    };
    std::unique_ptr<::Display, Closer> connection;
};

namespace {

// The display of $DISPLAY when it has XTest, else null.
std::unique_ptr<::Display, XTestKeyPoster::Connection::Closer> openWithXTest() {
    std::unique_ptr<::Display, XTestKeyPoster::Connection::Closer> opened(XOpenDisplay(nullptr));
    int event = 0, error = 0, major = 0, minor = 0;
    if (!opened || !XTestQueryExtension(opened.get(), &event, &error, &major, &minor)) return nullptr;
    return opened;
}

} // namespace

// Defaulted here rather than in the header, because destroying the unique_ptr needs Connection to
// be a complete type.
XTestKeyPoster::XTestKeyPoster() = default;
XTestKeyPoster::~XTestKeyPoster() = default;

bool XTestKeyPoster::isAvailable() { return openWithXTest() != nullptr; }

bool XTestKeyPoster::postPaste() {
    if (!display_) {
        auto opened = openWithXTest();
        // display_ stays null on failure, so the next paste tries to open the display again.
        if (!opened) return false;
        display_ = std::make_unique<Connection>(Connection{std::move(opened)});
    }
    ::Display* d = display_->connection.get();
    KeyCode control = XKeysymToKeycode(d, XK_Control_L);
    KeyCode v = XKeysymToKeycode(d, XK_v);
    // Keycode 0 means the keyboard mapping has no key for the symbol. Checking before any event is
    // sent leaves the held keys untouched on this way out.
    if (control == 0 || v == 0) return false;

    char keys[32];
    XQueryKeymap(d, keys);
    std::vector<KeyCode> held;
    for (unsigned code = 8; code < 256; ++code) {
        // The keymap holds one bit per keycode, and X keycodes start at 8. Code 50, for example,
        // is byte 6, bit 2 (mask 4).
        if (!(keys[code / 8] & (1 << (code % 8)))) continue;
        if (isModifier(XkbKeycodeToKeysym(d, static_cast<KeyCode>(code), 0, 0)))
            held.push_back(static_cast<KeyCode>(code));
    }
    for (KeyCode code : held)
        XTestFakeKeyEvent(d, code, False, CurrentTime);
    XTestFakeKeyEvent(d, control, True, CurrentTime);
    XTestFakeKeyEvent(d, v, True, CurrentTime);
    XTestFakeKeyEvent(d, v, False, CurrentTime);
    XTestFakeKeyEvent(d, control, False, CurrentTime);
    for (KeyCode code : held)
        XTestFakeKeyEvent(d, code, True, CurrentTime);
    // Flushes the queued events and waits until the server has processed them; False keeps
    // incoming events in the queue.
    XSync(d, False);
    return true;
}

} // namespace platform::pasteboard
