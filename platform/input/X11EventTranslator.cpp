/*
 * Derives modifier flags and repeats from a set of held X key codes, which presses fill and
 * releases empty. The caller must pass on every press and release in order, since a missed release
 * leaves its key counted as held.
 */
#include "platform/input/X11EventTranslator.hpp"

namespace platform::input::x11 {

// Worked out afresh from the held keys, so with both Shift keys down, releasing one keeps the
// flag.
std::uint64_t X11EventTranslator::flags() const {
    std::uint64_t flags = 0;
    for (unsigned keyCode : held_)
        flags |= modifierFlagForKeySym(lookup_(keyCode));
    return flags;
}

std::optional<InputEvent> X11EventTranslator::keyPress(unsigned keyCode, bool repeatFlag) {
    // insert() reports false for a key already in the set. Modifiers are recorded too, before the
    // return below, or flags() would miss them.
    bool wasHeld = !held_.insert(keyCode).second;
    KeySym symbol = lookup_(keyCode);
    if (modifierFlagForKeySym(symbol) != 0) return std::nullopt;
    return InputEvent{.type = EventType::keyDown,
                      .keyCode = keyCodeForKeySym(symbol),
                      .autorepeat = (repeatFlag || wasHeld) ? 1 : 0,
                      .flags = flags()};
}

void X11EventTranslator::keyRelease(unsigned keyCode) { held_.erase(keyCode); }

std::optional<InputEvent> X11EventTranslator::buttonPress(unsigned xButton) const {
    auto number = buttonNumberForXButton(xButton);
    if (!number) return std::nullopt;
    // Button numbers count from 0: left, right, then the others.
    EventType type = *number == 0   ? EventType::leftMouseDown
                     : *number == 1 ? EventType::rightMouseDown
                                    : EventType::otherMouseDown;
    return InputEvent{.type = type, .buttonNumber = *number, .flags = flags()};
}

std::optional<InputEvent> X11EventTranslator::buttonRelease(unsigned xButton) const {
    auto number = buttonNumberForXButton(xButton);
    // Only the extra buttons report their release; left and right ups are not watched.
    if (!number || *number < 2) return std::nullopt;
    return InputEvent{.type = EventType::otherMouseUp, .buttonNumber = *number, .flags = flags()};
}

} // namespace platform::input::x11
