#pragma once

#include "platform/pasteboard/Pasteboard.hpp"
#include "platform/pasteboard/WaylandDisplay.hpp"

#include <memory>

struct zwp_virtual_keyboard_v1;

namespace platform::pasteboard {

// Posts Ctrl+V through the compositor's virtual-keyboard protocol (wlroots desktops and
// others that offer zwp_virtual_keyboard_manager_v1), with a keymap of its own that holds just
// the two keys, so the V is a V whatever the user's layout. The compositor hands the focused
// application that keymap with the keys, and its own again at the next real key press. Main
// thread only.
class VirtualKeyboardKeyPoster final : public KeyPoster {
public:
    static constexpr const char* managerInterface = "zwp_virtual_keyboard_manager_v1";
    // How the start-up log names this way of pasting.
    static constexpr const char* description = "виртуальная клавиатура Wayland";

    // A keyboard on the display's first seat; null when the compositor offers no manager or no
    // seat, or refuses the keyboard.
    static std::unique_ptr<VirtualKeyboardKeyPoster> create(std::shared_ptr<WaylandDisplay> display);
    ~VirtualKeyboardKeyPoster() override;
    VirtualKeyboardKeyPoster(const VirtualKeyboardKeyPoster&) = delete;
    VirtualKeyboardKeyPoster& operator=(const VirtualKeyboardKeyPoster&) = delete;

    // The keymap sent, in XKB's text form.
    static const char* keymap();

    bool postPaste() override;

private:
    VirtualKeyboardKeyPoster(std::shared_ptr<WaylandDisplay> display, zwp_virtual_keyboard_v1* keyboard);

    std::shared_ptr<WaylandDisplay> display_;
    zwp_virtual_keyboard_v1* keyboard_;
};

} // namespace platform::pasteboard
