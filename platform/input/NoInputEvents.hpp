#pragma once

#include "platform/input/InputEvents.hpp"

namespace platform::input {

// The input events of a session that offers no way to watch input: no tap and no monitor can
// be made, so the trigger stays down and the program's own commands are what is left.
class NoInputEvents final : public InputEvents {
public:
    std::unique_ptr<EventTap> createTap(EventMask, Handler) override { return nullptr; }
    std::unique_ptr<GlobalMonitor> addGlobalMonitor(EventMask, Handler) override { return nullptr; }
    // The desktop's own shortcut for the command takes keys only.
    bool offersMouseButtons() const override { return false; }
};

} // namespace platform::input
