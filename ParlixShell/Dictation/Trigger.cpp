/*
 * Turns raw tap events into press, release and toggle callbacks for the one chosen input. start()
 * creates the tap and hands it the chosen combination, and apply() swaps the choice on a live tap.
 * handle() compares each event with option_ and passes matches to schedule(), which posts the
 * callback to the main queue. State lines go through logState(), while accepted input is logged
 * directly each time.
 */
#include "ParlixShell/Dictation/Trigger.hpp"

#include <string>

namespace parlix {

namespace EventFlags = platform::input::EventFlags;
using platform::input::EventType;
using platform::input::InputEvent;

// The callbacks sit in a shared object so that posted tasks can refer to it weakly.
Trigger::Trigger(Dependencies dependencies, Log log, Callback onPress, Callback onRelease, Callback onToggle,
                 TriggerOption option)
    : deps_(dependencies), option_(std::move(option)),
      callbacks_(std::make_shared<Callbacks>(Callbacks{std::move(onPress), std::move(onRelease), std::move(onToggle)})),
      log_(std::move(log)) {}

// Words are combined by OR, so their order and repeats do not matter.
std::uint64_t Trigger::flagsFor(const std::vector<std::string>& mods) {
    std::uint64_t flags = 0;
    for (const auto& word : mods) {
        if (word == "shift")
            flags |= EventFlags::shift;
        else if (word == "ctrl")
            flags |= EventFlags::control;
        else if (word == "alt")
            flags |= EventFlags::alternate;
        else if (word == "cmd")
            flags |= EventFlags::command;
    }
    return flags;
}

platform::input::InputCombination Trigger::combinationFor(const TriggerOption& option) {
    if (option.isMouse) return {.isMouse = true, .button = option.button};
    return {.keyCode = option.keyCode, .flags = flagsFor(option.mods)};
}

void Trigger::start() {
    // Without the permission no tap is created; a later start() checks again.
    if (!deps_.accessibility.isProcessTrusted()) {
        logState("триггер не поднят: нет «Универсального доступа»");
        return;
    }
    auto tap = deps_.events.createTap(eventMask, [this](const InputEvent& event) { handle(event); });
    if (!tap) {
        logState("триггер: перехват не создался");
        return;
    }
    tap_ = std::move(tap);
    tap_->setEnabled(true);
    logState("триггер поднят: " + option_.label + unheardMouseNote());
    tap_->setCombination(combinationFor(option_));
}

void Trigger::apply(const TriggerOption& option) {
    if (option == option_) return;
    option_ = option;
    logState("триггер: " + option_.label + unheardMouseNote());
    // Before start() there is no tap to tell; start() hands over the stored choice itself.
    if (tap_) tap_->setCombination(combinationFor(option_));
}

std::string Trigger::unheardMouseNote() const {
    if (!option_.isMouse || deps_.events.offersMouseButtons()) return "";
    return " — кнопку мыши так не услышать, выбери клавишу";
}

void Trigger::logState(std::string line) {
    // Only the last line is remembered: A, A, B, A is logged as A, B, A.
    if (line == lastState_) return;
    log_(line);
    lastState_ = std::move(line);
}

void Trigger::schedule(Callback Callbacks::*which) {
    deps_.mainQueue.post([weak = std::weak_ptr<Callbacks>(callbacks_), which] {
        // Locking keeps the callbacks alive during the call; if the trigger has been destroyed,
        // the task does nothing.
        if (auto callbacks = weak.lock()) ((*callbacks).*which)();
    });
}

void Trigger::handle(const InputEvent& event) {
    switch (event.type) {
    case EventType::tapDisabledByTimeout:
    case EventType::tapDisabledByUserInput:
        // A disabled tap delivers no more input, so it is switched on again at once.
        if (tap_) tap_->setEnabled(true);
        log_("триггер: перехват был отключён системой, включила обратно");
        return;
    case EventType::combinationRefused:
        logState(
            "триггер: сочетание не досталось приложению (его держит другая программа или рабочий стол не выдал) — " +
            option_.label);
        return;
    case EventType::otherMouseDown:
    case EventType::otherMouseUp: {
        if (!option_.isMouse || event.buttonNumber != option_.button) return;
        bool down = event.type == EventType::otherMouseDown;
        log_("кнопка мыши " + std::to_string(event.buttonNumber) + ": " + (down ? "нажата" : "отпущена"));
        schedule(down ? &Callbacks::onPress : &Callbacks::onRelease);
        return;
    }
    case EventType::keyDown:
        if (option_.isMouse || event.keyCode != option_.keyCode) return;
        // Bits outside the mask are ignored, but the rest must match exactly: with "cmd" chosen,
        // cmd and shift together do not count.
        if ((event.flags & modifierMask) != flagsFor(option_.mods)) return;
        // A held key repeats its key-down event; without this check it would keep toggling.
        if (event.autorepeat != 0) return;
        log_("нажатие принято — " + option_.label);
        schedule(&Callbacks::onToggle);
        return;
    default: return;
    }
}

} // namespace parlix
