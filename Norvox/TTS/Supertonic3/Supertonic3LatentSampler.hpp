#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

// The Gaussian latent the Supertonic-3 vector estimator denoises, sized by the predicted
// durations, with its frame mask. The random source is injected; by default it is the system's
// random source (unseeded: two syntheses differ). Pure apart from the source; any thread may call.
namespace norvox::Supertonic3LatentSampler {

// A uniform float in [0, 1).
using RandomSource = std::function<float()>;

struct Latent {
    std::vector<float> noisyLatent; // [batch, channels, length], row-major
    std::vector<float> latentMask;  // [batch, 1, length]
    std::int64_t batch = 0;
    std::int64_t channels = 0;
    std::int64_t length = 0;
};

// Low 24 bits of a 64-bit draw of the system source × 2^-24.
RandomSource systemRandomSource();

// Per length, `maxLen` floats: 1 for the first min(length, maxLen), then 0, concatenated.
std::vector<float> mask(std::span<const std::int64_t> lengths, std::int64_t maxLen);

// Frames of ceil(duration × sampleRate / (baseChunkSize × chunkCompress)) for the longest
// duration, channels latentDim × chunkCompress, Box-Muller noise (first draw floored at 0.0001),
// zero past each item's own length. Durations must be finite, non-negative and give at most
// 2^31 latent values; otherwise Supertonic3Error::inferenceFailed (stage "latent").
Latent sampleNoisyLatent(std::span<const float> durations, std::int64_t sampleRate, std::int64_t baseChunkSize,
                         std::int64_t chunkCompress, std::int64_t latentDim,
                         const RandomSource& rng = systemRandomSource());

} // namespace norvox::Supertonic3LatentSampler
