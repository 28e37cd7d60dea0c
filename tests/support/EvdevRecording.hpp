#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

// The bytes a kernel input device gives for a sequence of events (struct input_event records
// with made-up times), for feeding the evdev reader as a device would.
class EvdevRecording {
public:
    // EV_KEY `code` (a KEY_ or BTN_ code) with `value` 1 (press), 0 (release) or 2 (repeat),
    // followed by the report that ends the frame.
    EvdevRecording& key(std::uint16_t code, std::int32_t value);
    // Press then release, each in a frame of its own.
    EvdevRecording& tap(std::uint16_t code);
    // The kernel's notice that its buffer overran and records were lost.
    EvdevRecording& dropped();
    // Any one record.
    EvdevRecording& record(std::uint16_t type, std::uint16_t code, std::int32_t value);

    const std::vector<std::byte>& bytes() const { return bytes_; }

private:
    std::vector<std::byte> bytes_;
    std::int64_t microseconds_ = 0;
};

} // namespace testsupport
