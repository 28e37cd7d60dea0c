#include "platform/input/EvdevEventTranslator.hpp"

#include <linux/input-event-codes.h>

namespace platform::input {
namespace {

// XKB key codes are the kernel's plus this.
constexpr unsigned xkbOffset = 8;

// The X button numbers of the kernel's mouse buttons; 0 for other buttons (joysticks, pens).
unsigned xButtonOf(std::uint16_t code) {
    switch (code) {
    case BTN_LEFT: return 1;
    case BTN_MIDDLE: return 2;
    case BTN_RIGHT: return 3;
    case BTN_SIDE: return 8;
    case BTN_EXTRA: return 9;
    case BTN_FORWARD: return 10;
    case BTN_BACK: return 11;
    case BTN_TASK: return 12;
    default: return 0;
    }
}

// Keyboard keys lie below the button block and above it.
bool isKey(std::uint16_t code) { return (code > KEY_RESERVED && code < BTN_MISC) || (code >= KEY_OK && code <= KEY_MAX); }

} // namespace

EvdevEventTranslator::EvdevEventTranslator(const EvdevKeymap& keymap) : keymap_(keymap), keys_(fresh()) {}

x11::X11EventTranslator EvdevEventTranslator::fresh() const {
    return x11::X11EventTranslator([keymap = &keymap_](unsigned key) { return keymap->symbol(key); });
}

// The release of a key other than a modifier, with the modifiers held as it was let go.
std::optional<InputEvent> EvdevEventTranslator::release(unsigned key) {
    auto symbol = keymap_.symbol(key);
    InputEvent event{.type = EventType::keyUp, .keyCode = x11::keyCodeForKeySym(symbol), .flags = keys_.flags()};
    keys_.keyRelease(key);
    if (x11::modifierFlagForKeySym(symbol) != 0) return std::nullopt;
    return event;
}

std::optional<InputEvent> EvdevEventTranslator::translate(const EvdevRecord& record) {
    if (record.type == EV_SYN) {
        if (record.code == SYN_DROPPED) {
            dropping_ = true;
            keys_ = fresh();
        } else if (record.code == SYN_REPORT) {
            dropping_ = false;
        }
        return std::nullopt;
    }
    if (dropping_ || record.type != EV_KEY || record.value < 0 || record.value > 2) return std::nullopt;
    bool pressed = record.value != 0;
    if (isKey(record.code)) {
        unsigned key = record.code + xkbOffset;
        if (pressed) return keys_.keyPress(key, record.value == 2);
        return release(key);
    }
    unsigned button = xButtonOf(record.code);
    if (button == 0 || record.value == 2) return std::nullopt;
    return pressed ? keys_.buttonPress(button) : keys_.buttonRelease(button);
}

} // namespace platform::input
