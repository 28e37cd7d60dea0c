/*
 * Clips a requested range to the samples that exist and copies that part.
 */
#include "Norvox/Foundation/Audio/AudioSampleSource.hpp"

#include <algorithm>
#include <cstring>

namespace norvox {

void AudioSampleSource::copyRange(const float* samples, std::int64_t total, float* destination, std::int64_t offset,
                                  std::int64_t count) {
    if (count <= 0 || total <= 0) return;
    const std::int64_t start = std::max<std::int64_t>(0, offset);
    if (start >= total) return;
    // Subtracting avoids the overflow start + count could have: total 10, offset 8 and count 5
    // give n = 2.
    const std::int64_t n = std::min(count, total - start);
    std::memmove(destination, samples + start, static_cast<std::size_t>(n) * sizeof(float));
}

} // namespace norvox
