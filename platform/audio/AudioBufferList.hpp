#pragma once

#include <cstdint>
#include <vector>

namespace platform::audio {

// A view of the memory blocks behind a PCM buffer: one block for interleaved data, one per
// channel otherwise. It does not own the memory; it is valid while the buffer lives.
struct AudioBufferList {
    struct Buffer {
        std::uint32_t numberChannels = 0; // channels interleaved in this block
        std::uint32_t dataByteSize = 0;   // bytes of valid data, bytes
        void* data = nullptr;
    };
    std::vector<Buffer> buffers;
};

} // namespace platform::audio
