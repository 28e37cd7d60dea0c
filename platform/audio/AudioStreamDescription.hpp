#pragma once

#include <cstdint>

namespace platform::audio {

// The low-level description of linear PCM a sample buffer carries: rate, sample kind and
// width, channel count and layout. AudioFormat is made from it; not every description maps
// to a format (see AudioFormat::make).
struct AudioStreamDescription {
    static constexpr std::uint32_t formatIsFloat = 1u << 0;
    static constexpr std::uint32_t formatIsSignedInteger = 1u << 1;
    static constexpr std::uint32_t formatIsNonInterleaved = 1u << 2;

    double sampleRate = 0;            // frames per second, Hz
    std::uint32_t formatFlags = 0;    // formatIs... bits
    std::uint32_t bitsPerChannel = 0; // width of one sample, bits
    std::uint32_t channelsPerFrame = 0;

    friend bool operator==(const AudioStreamDescription&, const AudioStreamDescription&) = default;
};

} // namespace platform::audio
