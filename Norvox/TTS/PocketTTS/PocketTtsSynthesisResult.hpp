#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace norvox::PocketTtsSynthesizer {

// The outcome of a whole-text synthesis. A plain value; not synchronised.
struct SynthesisResult {
    std::vector<std::uint8_t> audio;     // a 16-bit PCM mono 24000 Hz WAV file of `samples`, peak-normalised
    std::vector<float> samples;          // mono 24000 Hz, after the optional de-essing
    std::int64_t frameCount = 0;         // frames generated over all chunks
    std::optional<std::int64_t> eosStep; // never set by whole-text synthesis
};

} // namespace norvox::PocketTtsSynthesizer
