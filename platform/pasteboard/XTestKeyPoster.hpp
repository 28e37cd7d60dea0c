#pragma once

#include "platform/pasteboard/Pasteboard.hpp"

#include <memory>

namespace platform::pasteboard {

// Posts Ctrl+V through the X server's XTest extension. Modifier keys the user still holds
// (Shift, Alt, Super, AltGr, ...) are released for the length of the shortcut and pressed
// again after it, so the application in front sees exactly Ctrl+V. The display ($DISPLAY) is
// opened on first use. Main thread only.
class XTestKeyPoster final : public KeyPoster {
public:
    XTestKeyPoster();
    ~XTestKeyPoster() override;
    XTestKeyPoster(const XTestKeyPoster&) = delete;
    XTestKeyPoster& operator=(const XTestKeyPoster&) = delete;

    // Whether $DISPLAY opens and has XTest (on a Wayland session it reaches X11 windows only).
    static bool isAvailable();
    // How the start-up log names this way of pasting.
    static constexpr const char* description = "XTest";

    bool postPaste() override;

    struct Connection;

private:
    std::unique_ptr<Connection> display_;
};

} // namespace platform::pasteboard
