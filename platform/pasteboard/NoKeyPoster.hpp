#pragma once

#include "platform/pasteboard/Pasteboard.hpp"

namespace platform::pasteboard {

// Posts nothing, for a session that offers no way to type into other applications: every
// text is left on the clipboard for the user to paste.
class NoKeyPoster final : public KeyPoster {
public:
    // How the start-up log names this way of pasting.
    static constexpr const char* description = "нет — текст остаётся в буфере обмена";

    bool postPaste() override { return false; }
};

} // namespace platform::pasteboard
