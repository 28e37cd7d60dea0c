#pragma once

#include "platform/input/InputCombination.hpp"
#include "platform/input/InputEvent.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace platform::input {

// A tap on every input event of the login session. It listens: the events still reach the
// application in front unchanged, except the one combination its owner names, which a backend
// that can takes for the tap alone (a grab) or binds as a desktop shortcut, so that pressing it
// does not also type or click in the application in front. Created disabled, with no
// combination; events flow, and the combination is held, while enabled. Destroying it stops
// delivery, also of events already queued, and gives the combination up. Use it on the main
// thread.
class EventTap {
public:
    virtual ~EventTap() = default;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
    // Replaces the combination the tap's owner acts on; none gives it up. Where the backend
    // tries to take it and is refused (another client holds it), the handler later gets one
    // combinationRefused notice and the tap keeps listening.
    virtual void setCombination(std::optional<InputCombination> combination) = 0;
};

// A global monitor: a handler for events of the given kinds that happen in other
// applications. Removed when destroyed.
class GlobalMonitor {
public:
    virtual ~GlobalMonitor() = default;
};

// The session's input events. Handlers run on the main queue, one event at a time, in the
// order the events happened. Create and destroy taps and monitors on the main thread.
class InputEvents {
public:
    using Handler = std::function<void(const InputEvent&)>;

    virtual ~InputEvents() = default;
    // A tap for the kinds in `mask` (plus the tap-disabled notices), or null when the system
    // refuses to create one.
    virtual std::unique_ptr<EventTap> createTap(EventMask mask, Handler handler) = 0;
    // Null when the system cannot watch input.
    virtual std::unique_ptr<GlobalMonitor> addGlobalMonitor(EventMask mask, Handler handler) = 0;
    // Whether a mouse button can be a tap's combination here; where not (a desktop shortcut
    // takes keys only), the settings say so and offer keys alone.
    virtual bool offersMouseButtons() const { return true; }
};

} // namespace platform::input
