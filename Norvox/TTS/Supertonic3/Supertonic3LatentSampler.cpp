/*
 * Turns predicted durations into frame counts, fills a batch-wide tensor with Gaussian noise and
 * blanks the part beyond each item's own frames. The per-item lengths drive both the blanking and
 * the mask, so the two agree. Sizes are checked in floating point before anything is converted or
 * allocated.
 */
#include "Norvox/TTS/Supertonic3/Supertonic3LatentSampler.hpp"

#include "Norvox/TTS/Supertonic3/Supertonic3Error.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace norvox::Supertonic3LatentSampler {
namespace {

constexpr double maxLatentValues = 2147483648.0; // 2^31

// The sample count of a duration, refused when it is not a finite non-negative count.
std::int64_t samplesOf(float duration, std::int64_t sampleRate) {
    // The limit of 2^43 samples keeps the cast to a 64-bit integer in range. The test for finite
    // values catches NaN, which would pass both comparisons, and a tiny negative duration floors
    // to -1 and is refused.
    const double samples = std::floor(static_cast<double>(duration) * static_cast<double>(sampleRate));
    if (!std::isfinite(samples) || samples < 0.0 || samples > maxLatentValues * 4096.0) {
        throw Supertonic3Error::inferenceFailed("latent",
                                                "duration " + std::to_string(duration) + " s is not a usable length");
    }
    return static_cast<std::int64_t>(samples);
}

// Rounds up so that a partly filled frame still counts. One second at 44100 Hz with chunks of 512
// × 6 = 3072 samples gives (44100 + 3071) / 3072 = 15 frames.
std::int64_t framesOf(std::int64_t samples, std::int64_t chunk) {
    return samples == 0 ? 0 : (samples + chunk - 1) / chunk;
}

} // namespace

RandomSource systemRandomSource() {
    return [] {
        // One engine per thread, seeded once, so concurrent callers share no generator state and
        // need no lock.
        thread_local std::random_device device;
        thread_local std::mt19937_64 engine(device());
        for (;;) {
            // A float holds 24 bits exactly, so the largest result is 1 - 2^-24 and no rounding up
            // to 1 takes place.
            const float u = static_cast<float>(engine() & 0xFFFFFF) * 0x1.0p-24f;
            if (u < 1.0f) return u;
        }
    };
}

std::vector<float> mask(std::span<const std::int64_t> lengths, std::int64_t maxLen) {
    const auto width = std::max<std::int64_t>(maxLen, 0);
    std::vector<float> out(lengths.size() * static_cast<std::size_t>(width), 0.0f);
    // Clamping keeps each run of ones inside its own row. Lengths 2 and 5 with a width of 3 give
    // 1, 1, 0, 1, 1, 1.
    for (std::size_t b = 0; b < lengths.size(); ++b)
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(b * static_cast<std::size_t>(width)),
                    std::clamp<std::int64_t>(lengths[b], 0, width), 1.0f);
    return out;
}

Latent sampleNoisyLatent(std::span<const float> durations, std::int64_t sampleRate, std::int64_t baseChunkSize,
                         std::int64_t chunkCompress, std::int64_t latentDim, const RandomSource& rng) {
    const auto chunk = baseChunkSize * chunkCompress;
    std::vector<std::int64_t> lengths;
    std::int64_t longest = 0;
    for (const auto duration : durations) {
        lengths.push_back(framesOf(samplesOf(duration, sampleRate), chunk));
        longest = std::max(longest, lengths.back());
    }
    Latent latent;
    latent.batch = static_cast<std::int64_t>(durations.size());
    latent.channels = latentDim * chunkCompress;
    latent.length = longest;
    // Multiplied as doubles because the integer product could overflow before the limit is tested.
    // Accepted values are at most 2^31, which a double holds exactly, so the resize below gets the
    // true count.
    const double values =
        static_cast<double>(latent.batch) * static_cast<double>(latent.channels) * static_cast<double>(latent.length);
    if (values > maxLatentValues) {
        throw Supertonic3Error::inferenceFailed("latent",
                                                "latent of " + std::to_string(latent.length) + " frames is too large");
    }
    latent.noisyLatent.resize(static_cast<std::size_t>(values));
    constexpr float twoPi = 6.2831850f;
    // A uniform draw may be 0, whose logarithm is infinite; the floor caps the noise magnitude at
    // about 4.29.
    constexpr float floor = 0.0001f;
    for (auto& value : latent.noisyLatent) {
        // Two draws are used per value, in this order, and padded positions draw too, so with a
        // repeatable source the noise depends on the batch's longest length.
        const float u1 = rng();
        const float u2 = rng();
        value = std::cos(twoPi * u2) * std::sqrt(-2.0f * std::log(std::max(u1, floor)));
    }
    // With lengths 15 and 10, the second item loses frames 10 to 14 in every channel, while the
    // longest item keeps all of its noise.
    for (std::int64_t b = 0; b < latent.batch; ++b)
        for (std::int64_t c = 0; c < latent.channels; ++c)
            for (std::int64_t t = lengths[static_cast<std::size_t>(b)]; t < latent.length; ++t)
                latent.noisyLatent[static_cast<std::size_t>((b * latent.channels + c) * latent.length + t)] = 0.0f;
    latent.latentMask = mask(lengths, latent.length);
    return latent;
}

} // namespace norvox::Supertonic3LatentSampler
