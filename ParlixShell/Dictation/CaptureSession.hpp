#pragma once

#include "ParlixShell/Dictation/CapturePhase.hpp"
#include "ParlixShell/Dictation/CaptureRoute.hpp"
#include "ParlixShell/Dictation/StartDecision.hpp"

#include <cstdint>
#include <optional>

namespace parlix {

// The one ticketed capture state of the application. It decides whether a press starts a
// recording, stops the running one or is refused, and a ticket makes sure that a late answer
// of the microphone cannot start a recording the user has meanwhile given up. Tickets run 1,
// 2, 3, ... and are never reused. Not thread-safe: every call runs on the main thread; answers
// from other threads are hopped there first.
class CaptureSession {
public:
    struct Pending {
        std::uint64_t ticket;
        CaptureRoute route;
        bool operator==(const Pending&) const = default;
    };

    // A press of the trigger.
    StartDecision request(CaptureRoute route);
    // The microphone answered for `ticket`; true means: open the recorder now.
    bool armed(std::uint64_t ticket);
    // The capture is being stopped.
    CaptureRoute stopping();

    // The owner's own steps: recognition of the sealed draft was dispatched (only from
    // stopping) ...
    void beginTranscribing();
    // ... and back to idle, forced (no ticket) or for the ticket a refusal belongs to, which
    // changes something only while that ticket is still pending.
    void settle();
    void settle(std::uint64_t ticket);

    CapturePhase phase() const { return phase_; }
    CaptureRoute route() const { return route_; }
    std::uint64_t counter() const { return counter_; }
    const std::optional<Pending>& pending() const { return pending_; }
    // No route writes its capture to a file of its own.
    bool writesToFile() const { return false; }

private:
    CapturePhase phase_ = CapturePhase::idle;
    CaptureRoute route_ = CaptureRoute::dictation;
    std::uint64_t counter_ = 0;
    std::optional<Pending> pending_;
};

} // namespace parlix
