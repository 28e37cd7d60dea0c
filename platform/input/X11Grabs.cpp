#include "platform/input/X11Grabs.hpp"

#include "platform/input/X11KeyMap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <initializer_list>
#include <memory>

namespace platform::input::x11 {
namespace {

struct ModifierMapFree {
    void operator()(XModifierKeymap* map) const { XFreeModifiermap(map); }
};

// The events a grab hands to this connection. While a grab is active the server sends this
// connection no raw event through its selection on the root window, only what the grab's mask
// asks for: without the raw types the release that ends the grab, and every key or button
// pressed or released while it lasts, would never reach the taps. The press that activates the
// grab still comes through the selection, so each raw event arrives once. The grab's own
// events are dropped.
struct GrabMask {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    explicit GrabMask(std::initializer_list<int> types) {
        for (int type : types)
            XISetMask(bits, type);
    }
    GrabMask(const GrabMask&) = delete; // `mask` points into `bits`
    GrabMask& operator=(const GrabMask&) = delete;
};

} // namespace

X11Grabs::X11Grabs(_XDisplay* display) : display_(display), masks_(readModifierMasks(display)) {}

// Which of Mod1..Mod5 Alt, Super and Num Lock sit on, as the server's modifier map says; the
// usual places where a key is missing from it.
X11Grabs::ModifierMasks X11Grabs::readModifierMasks(_XDisplay* display) {
    ModifierMasks masks{Mod1Mask, Mod4Mask, Mod2Mask};
    std::unique_ptr<XModifierKeymap, ModifierMapFree> map(XGetModifierMapping(display));
    if (!map) return masks;
    ModifierMasks found;
    for (int modifier = Mod1MapIndex; modifier <= Mod5MapIndex; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
            if (code == 0) continue;
            KeySym symbol = XkbKeycodeToKeysym(display, code, 0, 0);
            unsigned bit = 1u << modifier;
            if (symbol == XK_Alt_L || symbol == XK_Alt_R || symbol == XK_Meta_L || symbol == XK_Meta_R)
                found.alt |= bit;
            else if (symbol == XK_Super_L || symbol == XK_Super_R)
                found.super |= bit;
            else if (symbol == XK_Num_Lock)
                found.numLock |= bit;
        }
    }
    if (found.alt != 0) masks.alt = found.alt;
    if (found.super != 0) masks.super = found.super;
    if (found.numLock != 0) masks.numLock = found.numLock;
    return masks;
}

std::optional<X11Grabs::Grab> X11Grabs::resolve(const InputCombination& combination) const {
    if (combination.isMouse) {
        auto button = xButtonForButtonNumber(combination.button);
        if (!button) return std::nullopt;
        return Grab{combination, true, static_cast<int>(*button), {XIAnyModifier}};
    }
    auto symbol = keySymForKeyCode(combination.keyCode);
    KeyCode code = symbol ? XKeysymToKeycode(display_, *symbol) : 0;
    if (code == 0) return std::nullopt;
    unsigned exact = 0;
    if (combination.flags & EventFlags::shift) exact |= ShiftMask;
    if (combination.flags & EventFlags::control) exact |= ControlMask;
    if (combination.flags & EventFlags::alternate) exact |= masks_.alt;
    if (combination.flags & EventFlags::command) exact |= masks_.super;
    return Grab{
        combination, false, code, {exact, exact | LockMask, exact | masks_.numLock, exact | LockMask | masks_.numLock}};
}

bool X11Grabs::take(std::uint64_t owner, const InputCombination& combination) {
    release(owner);
    auto wanted = resolve(combination);
    if (!wanted || !grab(*wanted)) return false;
    held_.emplace(owner, std::move(*wanted));
    return true;
}

std::vector<std::uint64_t> X11Grabs::retakeKeys() {
    masks_ = readModifierMasks(display_);
    // Only keys that moved are let go and taken again: the server announces a mapping also when
    // nothing changed (input from another keyboard), and a grab let go for a moment lets a
    // press through to the window in front.
    std::map<std::uint64_t, std::optional<Grab>> moved;
    for (const auto& [owner, held] : held_) {
        if (held.isButton) continue;
        auto wanted = resolve(held.combination);
        if (!wanted || wanted->detail != held.detail || wanted->modifiers != held.modifiers)
            moved.emplace(owner, std::move(wanted));
    }
    // Every old grab goes before any new one: one owner's new key may be another's old one.
    for (const auto& entry : moved)
        ungrab(held_.at(entry.first));
    std::vector<std::uint64_t> lost;
    for (auto& [owner, wanted] : moved) {
        if (wanted && grab(*wanted)) {
            held_.at(owner) = std::move(*wanted);
        } else {
            held_.erase(owner);
            lost.push_back(owner);
        }
    }
    if (!moved.empty()) XFlush(display_);
    return lost;
}

void X11Grabs::release(std::uint64_t owner) {
    auto found = held_.find(owner);
    if (found == held_.end()) return;
    ungrab(found->second);
    held_.erase(found);
    XFlush(display_);
}

// All lock states or none: a partly taken key would still type under the refused states.
bool X11Grabs::grab(const Grab& grab) {
    std::vector<XIGrabModifiers> modifiers;
    for (unsigned mods : grab.modifiers)
        modifiers.push_back({static_cast<int>(mods), 0});
    auto count = static_cast<int>(modifiers.size());
    Window root = DefaultRootWindow(display_);
    int failed = 0;
    if (grab.isButton) {
        GrabMask mask({XI_ButtonPress, XI_ButtonRelease, XI_RawButtonPress, XI_RawButtonRelease});
        failed = XIGrabButton(display_, XIAllMasterDevices, grab.detail, root, None, XIGrabModeAsync, XIGrabModeAsync,
                              False, &mask.mask, count, modifiers.data());
    } else {
        GrabMask mask({XI_KeyPress, XI_KeyRelease, XI_RawKeyPress, XI_RawKeyRelease});
        failed = XIGrabKeycode(display_, XIAllMasterDevices, grab.detail, root, XIGrabModeAsync, XIGrabModeAsync, False,
                               &mask.mask, count, modifiers.data());
    }
    if (failed == 0) return true;
    ungrab(grab);
    XFlush(display_);
    return false;
}

void X11Grabs::ungrab(const Grab& grab) {
    std::vector<XIGrabModifiers> modifiers;
    for (unsigned mods : grab.modifiers)
        modifiers.push_back({static_cast<int>(mods), 0});
    auto count = static_cast<int>(modifiers.size());
    Window root = DefaultRootWindow(display_);
    if (grab.isButton)
        XIUngrabButton(display_, XIAllMasterDevices, grab.detail, root, count, modifiers.data());
    else
        XIUngrabKeycode(display_, XIAllMasterDevices, grab.detail, root, count, modifiers.data());
}

} // namespace platform::input::x11
