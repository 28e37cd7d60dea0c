#pragma once

#include <array>

namespace norvox {

// The fixed frame counts the Paraformer and SenseVoice encoders take.
inline constexpr std::array<int, 5> encoderFrameBuckets{128, 256, 512, 1024, 1800};

// The first bucket that holds `frames`; the last bucket when none does (the caller cuts the frames).
constexpr int bucketHolding(int frames) {
    for (const auto bucket : encoderFrameBuckets) {
        if (bucket >= frames) return bucket;
    }
    return encoderFrameBuckets.back();
}

} // namespace norvox
