#pragma once

#include "platform/dispatch/Queue.hpp"
#include "platform/input/InputEvents.hpp"

#include <memory>

namespace platform::input {

// Input events of an X11 session, read as XInput2 raw events on the root window: every key
// and button of every application is seen, and the events reach the application in front
// unchanged, except a tap's combination, which an enabled tap takes with a passive grab on the
// root window. While a grabbed combination is held down, the other keys (or the other buttons
// and the pointer's moves) come to this connection alone; their raw events still reach the
// taps. A grab is refused while another client holds the combination (the tap then gets a
// combinationRefused notice and only listens), and taken again at its new key whenever the
// keyboard mapping changes (where it cannot be taken there, the same notice). The display
// ($DISPLAY) is opened by the first tap or monitor; a reader thread translates the events,
// takes and gives up the grabs, and posts the events to `mainQueue`, where the handlers run.
// Without a display or XInput 2.2 no tap or monitor can be made. A lost connection ends
// delivery. Create, enable and destroy taps and monitors on the main thread.
class X11InputEvents final : public InputEvents {
public:
    explicit X11InputEvents(dispatch::Queue& mainQueue);
    ~X11InputEvents() override;
    X11InputEvents(const X11InputEvents&) = delete;
    X11InputEvents& operator=(const X11InputEvents&) = delete;

    // Whether the display ($DISPLAY) answers and has XInput 2.2 and XTest: the probe at start.
    static bool isAvailable();
    // The way in the start-up log's trigger line, in the log's language.
    static constexpr const char* description = "X11 (XInput2), сочетание перехватывается у окон";

    std::unique_ptr<EventTap> createTap(EventMask mask, Handler handler) override;
    std::unique_ptr<GlobalMonitor> addGlobalMonitor(EventMask mask, Handler handler) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace platform::input
