#pragma once

#include <cstdint>

namespace platform::input {

// The one input a tap's owner acts on: a mouse button (any modifiers), or a key with exactly
// the given modifier flags (lock flags aside). Plain value.
struct InputCombination {
    bool isMouse = false;
    std::int64_t button = 0;  // when isMouse: numbered as InputEvent numbers buttons
    std::int64_t keyCode = 0; // when not isMouse: a virtual key code
    std::uint64_t flags = 0;  // when not isMouse: EventFlags among shift, control, alternate, command

    bool operator==(const InputCombination&) const = default;
};

} // namespace platform::input
