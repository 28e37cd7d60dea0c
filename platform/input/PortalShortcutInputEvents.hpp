#pragma once

#include "platform/input/InputEvents.hpp"
#include "platform/portal/Portal.hpp"

#include <memory>
#include <string>

namespace platform::input {

// The trigger through the desktop's global-shortcuts portal, for Wayland sessions whose
// desktop offers it. A tap binds its key combination as the application's one shortcut
// ("trigger", the combination as the preferred trigger; the desktop may ask the user and may
// assign another key) in a portal session of its own, made while the tap is enabled. The
// shortcut's activation is delivered as a key down of the combination (a second activation
// before the release as a repeat), its deactivation as a key up, so the key works as a toggle
// and, for an owner that watches key ups, as push-to-talk. The portal sees no other input and
// offers no mouse buttons: a mouse combination binds nothing. A refused or ended binding gives
// one combinationRefused notice. No global monitor can be made. Use it on the main thread; the
// portal must outlive it and its taps.
class PortalShortcutInputEvents final : public InputEvents {
public:
    static constexpr const char* shortcutId = "trigger";
    static constexpr const char* interface = "org.freedesktop.portal.GlobalShortcuts";

    explicit PortalShortcutInputEvents(portal::Portal& portal);
    ~PortalShortcutInputEvents() override;

    // Whether the session's portal has the interface (a blocking call of at most two seconds).
    static bool isAvailable(const portal::Portal& portal);
    // The way in the start-up log's trigger line, in the log's language.
    static constexpr const char* description = "портал глобальных сочетаний клавиш рабочего стола";

    std::unique_ptr<EventTap> createTap(EventMask mask, Handler handler) override;
    // Always null: the portal tells only the shortcut.
    std::unique_ptr<GlobalMonitor> addGlobalMonitor(EventMask mask, Handler handler) override;
    // Never: the portal binds keys only.
    bool offersMouseButtons() const override { return false; }

    // The desktop's own description of the key it bound for the trigger, as the settings page
    // shows it ("Ctrl+Shift+D"; it may differ from the combination asked for, and follows the
    // user's changes in the desktop's settings); empty while nothing is bound.
    std::string boundTrigger() const;

private:
    portal::Portal& portal_;
    std::shared_ptr<std::string> boundTrigger_;
};

} // namespace platform::input
