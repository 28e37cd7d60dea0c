/*
 * Plays key and button events and takes passive XInput2 grabs over one X connection. Events go
 * through XTest and are flushed without waiting for the server. Grabs sit on the default root
 * window for all master devices and end in a round trip, so they are settled on return. Check
 * connected() before asking for either.
 */
#include "tests/support/XTestInput.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace testsupport {
namespace {

// What another application's grab asks for: the presses.
struct PressMask {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    // Sets the bit numbered by the event type: XI_KeyPress is 2, so bits[0] becomes 4.
    explicit PressMask(int type) { XISetMask(bits, type); }
    PressMask(const PressMask&) = delete; // `mask` points into `bits`
    PressMask& operator=(const PressMask&) = delete;
};

XIGrabModifiers anyModifier() { return {static_cast<int>(XIAnyModifier), 0}; }

} // namespace

void XTestInput::Closer::operator()(_XDisplay* connection) const { XCloseDisplay(connection); }

// A failed open leaves the pointer null, and the deleter is not run for it.
XTestInput::XTestInput(const std::string& display) : connection_(XOpenDisplay(display.c_str())) {}
XTestInput::~XTestInput() = default;

// Gives 0 when no key carries the symbol.
unsigned XTestInput::code(unsigned long symbol) const { return XKeysymToKeycode(connection(), symbol); }

void XTestInput::keyCode(unsigned code, bool down) const {
    XTestFakeKeyEvent(connection(), code, down ? True : False, CurrentTime);
    XFlush(connection());
}

void XTestInput::button(unsigned xButton, bool down) const {
    XTestFakeButtonEvent(connection(), xButton, down ? True : False, CurrentTime);
    XFlush(connection());
}

void XTestInput::press(std::initializer_list<unsigned long> symbols) const {
    for (auto symbol : symbols)
        key(symbol, true);
    // Control, C goes up as C, Control, so the modifier outlasts the key it acts on.
    for (auto symbol = std::rbegin(symbols); symbol != std::rend(symbols); ++symbol)
        key(*symbol, false);
}

bool XTestInput::grabKey(unsigned code, unsigned modifiers, bool keep) const {
    PressMask mask(XI_KeyPress);
    XIGrabModifiers grab{static_cast<int>(modifiers), 0};
    Window root = DefaultRootWindow(connection());
    auto detail = static_cast<int>(code);
    // The call returns how many modifier sets failed; one is asked for, so 0 means taken.
    bool taken = XIGrabKeycode(connection(), XIAllMasterDevices, detail, root, XIGrabModeAsync, XIGrabModeAsync, False,
                               &mask.mask, 1, &grab) == 0;
    if (taken && !keep) XIUngrabKeycode(connection(), XIAllMasterDevices, detail, root, 1, &grab);
    XSync(connection(), False); // the server has let go before anyone asks again
    return taken;
}

bool XTestInput::grabButton(unsigned xButton, bool keep) const {
    PressMask mask(XI_ButtonPress);
    XIGrabModifiers any = anyModifier();
    bool taken =
        XIGrabButton(connection(), XIAllMasterDevices, static_cast<int>(xButton), DefaultRootWindow(connection()), None,
                     XIGrabModeAsync, XIGrabModeAsync, False, &mask.mask, 1, &any) == 0;
    if (taken && !keep) ungrabButton(xButton);
    XSync(connection(), False);
    return taken;
}

// Must name the same button, window and modifiers as grabButton, or the grab would stay.
void XTestInput::ungrabButton(unsigned xButton) const {
    XIGrabModifiers any = anyModifier();
    XIUngrabButton(connection(), XIAllMasterDevices, static_cast<int>(xButton), DefaultRootWindow(connection()), 1,
                   &any);
    XSync(connection(), False);
}

} // namespace testsupport
