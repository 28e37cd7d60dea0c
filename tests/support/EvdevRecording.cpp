/*
 * Builds a byte stream of input_event records by appending to one buffer, with every helper going
 * through record(), which also advances the made-up clock by 1 ms per record.
 */
#include "tests/support/EvdevRecording.hpp"

#include <linux/input.h>

#include <cstring>

namespace testsupport {

EvdevRecording& EvdevRecording::record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event event{};
    microseconds_ += 1000;
    // The running count is split into whole seconds and the remainder: 1,500,000 becomes 1 s and
    // 500,000 µs.
    event.input_event_sec = static_cast<decltype(event.input_event_sec)>(microseconds_ / 1000000);
    event.input_event_usec = static_cast<decltype(event.input_event_usec)>(microseconds_ % 1000000);
    event.type = type;
    event.code = code;
    event.value = value;
    auto offset = bytes_.size();
    bytes_.resize(offset + sizeof event);
    std::memcpy(bytes_.data() + offset, &event, sizeof event);
    return *this;
}

EvdevRecording& EvdevRecording::key(std::uint16_t code, std::int32_t value) {
    record(EV_KEY, code, value);
    return record(EV_SYN, SYN_REPORT, 0);
}

// Appends four records, since each key() adds its own SYN_REPORT.
EvdevRecording& EvdevRecording::tap(std::uint16_t code) { return key(code, 1).key(code, 0); }

EvdevRecording& EvdevRecording::dropped() { return record(EV_SYN, SYN_DROPPED, 0); }

} // namespace testsupport
