#pragma once

#include "platform/input/EvdevRecord.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace platform::input {

// Cuts the byte stream of an input device (or a recording of one) into records. Reads give
// whole records on a device, but a pipe or file may split one: the part is kept until the rest
// comes. Any bytes make records; their meaning is checked by whoever reads them.
class EvdevRecordReader {
public:
    // The size of one record on this machine (struct input_event).
    static const std::size_t recordSize;

    // The records completed by `bytes`, in order.
    std::vector<EvdevRecord> feed(std::span<const std::byte> bytes);
    // Bytes of a record begun and not yet complete.
    std::size_t pendingBytes() const { return partial_.size(); }

private:
    std::vector<std::byte> partial_;
};

} // namespace platform::input
