/*
 * Flags each frame of an audio buffer that holds only exact zeros, using prefix counts so that
 * overlapping frames do not rescan their shared samples.
 */
#include "Norvox/Diarization/Offline/SilenceAwareFbank.hpp"

#include <algorithm>

namespace norvox {

std::vector<bool> SilenceAwareFbank::silentFrames(std::span<const float> audio, std::int64_t frameCount) {
    if (frameCount <= 0) return {};
    // A running count of non-zero samples answers each frame with two lookups.
    std::vector<std::int64_t> nonZero(audio.size() + 1, 0);
    for (std::size_t i = 0; i < audio.size(); ++i)
        nonZero[i + 1] = nonZero[i] + (audio[i] != 0.0f ? 1 : 0);
    const auto n = static_cast<std::int64_t>(audio.size());
    std::vector<bool> silent(static_cast<std::size_t>(frameCount));
    for (std::int64_t f = 0; f < frameCount; ++f) {
        // Testing f against n / frameHop first keeps f * frameHop from overflowing; a start
        // clamped to n leaves an empty span, which counts as silent.
        const auto start = f > n / frameHop ? n : std::min(f * frameHop, n);
        const auto end = std::min(start + frameLength, n);
        silent[static_cast<std::size_t>(f)] =
            nonZero[static_cast<std::size_t>(end)] == nonZero[static_cast<std::size_t>(start)];
    }
    return silent;
}

} // namespace norvox
