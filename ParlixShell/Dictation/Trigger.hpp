#pragma once

#include "ParlixShell/Services/TriggerOption.hpp"
#include "platform/accessibility/Accessibility.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/input/InputEvents.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

// The global trigger: watches every mouse and keyboard event of the session, whatever
// application is in front, through a listen-only tap, and reports the one chosen input: a
// press or release of the chosen extra mouse button (push-to-talk), or a press of the chosen
// key with exactly the chosen modifiers (a toggle). What a press means is the caller's
// business. The callbacks are posted to the main queue, never run inside the tap's handler,
// and are dropped once the trigger is gone.
//
// Start()'s outcome, the choice and a refused combination are logged once per change, so a
// caller may retry start() as often as it likes.
//
// Main thread only: start(), apply() and the tap's handler all run there.
class Trigger {
public:
    using Callback = std::function<void()>;
    using Log = std::function<void(std::string_view)>;

    struct Dependencies {
        platform::input::InputEvents& events;
        platform::accessibility::Accessibility& accessibility;
        platform::dispatch::Queue& mainQueue;
    };

    // The kinds the tap watches: key down, other mouse down and other mouse up.
    static constexpr platform::input::EventMask eventMask = 0x6000400;
    // The modifier flags that take part in the comparison.
    static constexpr std::uint64_t modifierMask = 0x1E0000;

    // Starts with the given trigger choice; no tap yet.
    Trigger(Dependencies dependencies, Log log, Callback onPress, Callback onRelease, Callback onToggle,
            TriggerOption option);

    // Creates and enables the tap; every outcome is logged, none reaches the caller.
    void start();
    // Takes effect from the next event; the tap stays as it is. The same choice again does
    // nothing.
    void apply(const TriggerOption& option);

    const TriggerOption& option() const { return option_; }
    bool isListening() const { return tap_ != nullptr; }

    // The event flags the modifier words stand for; unknown words count for nothing.
    static std::uint64_t flagsFor(const std::vector<std::string>& mods);
    // The input the tap is asked to take for the trigger alone.
    static platform::input::InputCombination combinationFor(const TriggerOption& option);

private:
    struct Callbacks {
        Callback onPress;
        Callback onRelease;
        Callback onToggle;
    };

    void handle(const platform::input::InputEvent& event);
    // The trigger's state lines (up, not up and why, the choice, a refused combination) are
    // logged when the state changes, not at every retry.
    void logState(std::string line);
    // Where input comes as desktop shortcuts, which take keys only, a mouse choice never fires:
    // the state line says so.
    std::string unheardMouseNote() const;
    void schedule(Callback Callbacks::*which);

    Dependencies deps_;
    TriggerOption option_;
    std::unique_ptr<platform::input::EventTap> tap_;
    std::shared_ptr<Callbacks> callbacks_;
    Log log_;
    std::string lastState_;
};

} // namespace parlix
