#include "platform/pasteboard/VirtualKeyboardKeyPoster.hpp"

#include "platform/core/Descriptor.hpp"

#include <virtual-keyboard-unstable-v1-client-protocol.h>

#include <sys/mman.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>
#include <span>

namespace platform::pasteboard {
namespace {

// Key codes as the kernel numbers them (wl_keyboard.key): KEY_LEFTCTRL, KEY_V. The keymap
// names them 8 higher, as XKB does.
constexpr std::uint32_t leftControlKey = 29;
constexpr std::uint32_t vKey = 47;
constexpr std::uint32_t controlMask = 1u << 2; // Control, the third of XKB's real modifiers

constexpr const char* twoKeyKeymap = R"(xkb_keymap {
xkb_keycodes "parlix" { minimum = 8; maximum = 255; <LCTL> = 37; <AB04> = 55; };
xkb_types "parlix" { include "complete" };
xkb_compatibility "parlix" { include "complete" };
xkb_symbols "parlix" {
    key <LCTL> { [ Control_L ] };
    key <AB04> { [ v, V ] };
    modifier_map Control { <LCTL> };
};
};
)";

// The keymap in an anonymous file the compositor maps (with its terminating NUL, as
// wl_keyboard keymaps are sent).
files::Descriptor keymapFile() {
    files::Descriptor file(memfd_create("parlix-keymap", MFD_CLOEXEC));
    if (!file.valid()) return file;
    files::writeAll(file.get(), std::as_bytes(std::span(twoKeyKeymap, std::strlen(twoKeyKeymap) + 1)), "keymap");
    return file;
}

std::uint32_t milliseconds() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

} // namespace

const char* VirtualKeyboardKeyPoster::keymap() { return twoKeyKeymap; }

std::unique_ptr<VirtualKeyboardKeyPoster> VirtualKeyboardKeyPoster::create(std::shared_ptr<WaylandDisplay> display) {
    if (!display || !display->seat()) return nullptr;
    auto* manager =
        static_cast<zwp_virtual_keyboard_manager_v1*>(display->bind(zwp_virtual_keyboard_manager_v1_interface, 1));
    if (!manager) return nullptr;
    auto* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, display->seat());
    zwp_virtual_keyboard_manager_v1_destroy(manager); // the keyboard outlives the proxy
    files::Descriptor map;
    try {
        map = keymapFile();
    } catch (const std::exception&) {
        // No keymap file: no keyboard.
    }
    if (!map.valid()) {
        zwp_virtual_keyboard_v1_destroy(keyboard);
        return nullptr;
    }
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, map.get(),
                                   static_cast<std::uint32_t>(std::strlen(twoKeyKeymap) + 1));
    // A compositor that refuses the keyboard says so with a protocol error, seen here.
    std::unique_ptr<VirtualKeyboardKeyPoster> poster(new VirtualKeyboardKeyPoster(std::move(display), keyboard));
    if (!poster->display_->roundtrip()) return nullptr;
    return poster;
}

VirtualKeyboardKeyPoster::VirtualKeyboardKeyPoster(std::shared_ptr<WaylandDisplay> display,
                                                   zwp_virtual_keyboard_v1* keyboard)
    : display_(std::move(display)), keyboard_(keyboard) {}

VirtualKeyboardKeyPoster::~VirtualKeyboardKeyPoster() {
    zwp_virtual_keyboard_v1_destroy(keyboard_);
    display_->flush();
}

bool VirtualKeyboardKeyPoster::postPaste() {
    std::uint32_t time = milliseconds();
    zwp_virtual_keyboard_v1_key(keyboard_, time, leftControlKey, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, controlMask, 0, 0, 0);
    zwp_virtual_keyboard_v1_key(keyboard_, time, vKey, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(keyboard_, time, vKey, WL_KEYBOARD_KEY_STATE_RELEASED);
    zwp_virtual_keyboard_v1_key(keyboard_, time, leftControlKey, WL_KEYBOARD_KEY_STATE_RELEASED);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
    return display_->flush();
}

} // namespace platform::pasteboard
