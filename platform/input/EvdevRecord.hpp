#pragma once

#include <cstdint>

namespace platform::input {

// One kernel input event record (struct input_event) without its time: EV_KEY with a key or
// button code and 0 (release), 1 (press) or 2 (repeat); EV_SYN reports and drops; the rest.
struct EvdevRecord {
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;

    bool operator==(const EvdevRecord&) const = default;
};

} // namespace platform::input
