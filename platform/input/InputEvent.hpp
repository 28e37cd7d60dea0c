#pragma once

#include <cstdint>

namespace platform::input {

// Kinds of input events, numbered as the event system numbers them, so that a mask bit is
// 1 << type. The tap-disabled kinds and combinationRefused are notices about a tap, not input.
enum class EventType : std::uint32_t {
    leftMouseDown = 1,
    rightMouseDown = 3,
    keyDown = 10,
    keyUp = 11,
    otherMouseDown = 25,
    otherMouseUp = 26,
    combinationRefused = 0xFFFFFFFD, // the tap could not take its combination; it still listens
    tapDisabledByTimeout = 0xFFFFFFFE,
    tapDisabledByUserInput = 0xFFFFFFFF,
};

using EventMask = std::uint64_t;

// The mask bit of an input kind (the notices have none: they are always delivered).
constexpr EventMask maskBit(EventType type) {
    auto raw = static_cast<std::uint32_t>(type);
    return raw < 64 ? EventMask{1} << raw : 0;
}

// Modifier flags of an event. Only these are reported; lock and pad flags may be set too.
namespace EventFlags {
inline constexpr std::uint64_t alphaShift = 0x10000; // Caps Lock
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t alternate = 0x80000; // Option / Alt
inline constexpr std::uint64_t command = 0x100000;  // Command; the Super key on PC keyboards
inline constexpr std::uint64_t numericPad = 0x200000;
} // namespace EventFlags

// One input event as a tap or a monitor sees it. Key codes are the layout-independent virtual
// key codes the settings store (49 is Space, 2 is D, 36 is Return); mouse buttons are numbered
// from 0 (left), 1 (right), 2 (middle), 3 and 4 (the side buttons).
struct InputEvent {
    EventType type = EventType::keyDown;
    std::int64_t buttonNumber = 0; // mouse events
    std::int64_t keyCode = 0;      // key events
    std::int64_t autorepeat = 0;   // key events: non-zero for a repeat of a held key
    std::uint64_t flags = 0;       // EventFlags
};

} // namespace platform::input
