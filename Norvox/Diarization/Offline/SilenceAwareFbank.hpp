#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace norvox {

// Finds the filter-bank frames of an audio window (400-sample windows every 160 samples, the
// 16 kHz framing) that hold only exact zeros. Stateless.
struct SilenceAwareFbank {
    static constexpr std::int64_t frameLength = 400; // samples
    static constexpr std::int64_t frameHop = 160;    // samples

    // One flag per frame, true when no sample of the frame's span within the buffer is non-zero
    // (-0.0 counts as zero, NaN as non-zero); frames starting past the end are silent.
    static std::vector<bool> silentFrames(std::span<const float> audio, std::int64_t frameCount);
};

} // namespace norvox
