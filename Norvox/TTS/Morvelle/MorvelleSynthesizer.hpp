#pragma once

#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace norvox {

// One chunk of Morvelle token ids to 24 kHz samples: the text model predicts per-token
// durations and features, the features are repeated for their frames, and the acoustic model
// turns them with seeded Gaussian noise into 600 samples a frame. Stateless functions; safe to
// call from any thread (the models must tolerate concurrent predictions).
namespace MorvelleSynthesizer {

// Two model predictions. Ids must number 3...512 and the speed be above zero (checked before
// any model runs); frames above 4000, or durations whose quotient by the speed is not a finite
// count, are MorvelleError::durationOverflow before the acoustic model runs.
std::vector<float> synthesize(std::span<const std::int32_t> inputIds, float speed, std::uint64_t noiseSeed,
                              const platform::coreml::MLModel& text, const platform::coreml::MLModel& acoustic);

// duration / speed rounded to the nearest count (ties to even), at least 1 each. Counts whose sum
// exceeds the frame limit are MorvelleError::durationOverflow with that sum (the largest count
// when a quotient is not finite).
std::vector<std::int64_t> frameCounts(std::span<const float> durations, float speed);

// Repeats value (c, k) of a channel-major channels x N block counts[k] times in row c of a
// channel-major channels x sum(counts) block.
std::vector<float> expand(std::span<const float> values, std::int64_t channels, std::span<const std::int64_t> counts);

// `count` (even) standard Gaussian values from SplitMix64 seeded with `seed` (0 is replaced by
// the generator's step), made in cos/sin pairs from two 24-bit uniforms in (0, 1].
std::vector<float> noise(std::uint64_t seed, std::size_t count);

} // namespace MorvelleSynthesizer
} // namespace norvox
