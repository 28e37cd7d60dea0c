#pragma once

#include "platform/accelerate/ComputePool.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace platform::whisper {

// Log-mel spectrogram of 16 kHz audio as the models expect it: 400-sample periodic Hann
// frames every 160 samples (10 ms), centred with reflection at the edges, power spectrum
// through the model's own filter bank, log10 clamped to at most 8 below the maximum, then
// (x + 4) / 4. The audio is followed by `padding` zero samples before framing.
struct WhisperMel {
    static constexpr int sampleRate = 16000;
    static constexpr int fftSize = 400;
    static constexpr int hop = 160;

    int nMels = 0;
    int nFrames = 0;
    std::vector<float> data; // nFrames rows of nMels values

    // `filters`: nMels rows of fftSize / 2 + 1 weights. The transforms are split over `pool`.
    static WhisperMel compute(std::span<const float> filters, int nMels, std::span<const float> samples,
                              std::size_t padding, accelerate::ComputePool& pool);
};

} // namespace platform::whisper
