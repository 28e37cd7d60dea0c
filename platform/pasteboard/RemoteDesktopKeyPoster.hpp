#pragma once

#include "platform/pasteboard/Pasteboard.hpp"
#include "platform/portal/Portal.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace platform::pasteboard {

// Posts Ctrl+V through the keyboard of the desktop's remote-desktop portal, for Wayland
// sessions, where no application may type into another. connect() makes a portal session that
// asks for the keyboard only; the desktop asks the user once, and where the portal keeps
// consent (version 2 and later) the restore token it gives is kept in `tokenFile`, so later
// starts are not asked again. Until the portal has started the session postPaste() posts nothing
// and gives false; a session the portal ends is made again at the next paste, one the user
// refused only by connect(). Keys go as the kernel's key codes, so the desktop's layout maps
// them as it maps a real keyboard. Use it on the main thread; the portal must outlive it.
class RemoteDesktopKeyPoster final : public KeyPoster {
public:
    static constexpr const char* interface = "org.freedesktop.portal.RemoteDesktop";
    static constexpr std::uint32_t keyboardDevice = 1; // the portal's device type bit
    static constexpr std::uint32_t persistUntilRevoked = 2;
    static constexpr std::int32_t leftControlKey = 29; // KEY_LEFTCTRL
    static constexpr std::int32_t vKey = 47;           // KEY_V
    // How the start-up log names this way of pasting.
    static constexpr const char* description = "клавиатура портала удалённого доступа";

    enum class Phase { idle, connecting, ready, refused };

    RemoteDesktopKeyPoster(portal::Portal& portal, std::filesystem::path tokenFile);
    ~RemoteDesktopKeyPoster() override;
    RemoteDesktopKeyPoster(const RemoteDesktopKeyPoster&) = delete;
    RemoteDesktopKeyPoster& operator=(const RemoteDesktopKeyPoster&) = delete;

    // Whether the session's portal has the interface (a blocking call of at most two seconds).
    static bool isAvailable(const portal::Portal& portal);

    // Makes the session unless one is made or being made.
    void connect();
    Phase phase() const;
    bool postPaste() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace platform::pasteboard
