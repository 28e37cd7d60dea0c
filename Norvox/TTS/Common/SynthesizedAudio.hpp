#pragma once

#include <vector>

namespace norvox {

// Mono audio a speech-synthesis engine made: float samples at `sampleRate` Hz.
struct SynthesizedAudio {
    std::vector<float> samples;
    int sampleRate = 0;
};

} // namespace norvox
