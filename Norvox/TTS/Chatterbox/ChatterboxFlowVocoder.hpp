#pragma once

#include "Norvox/Foundation/MLArray/SplitMix64.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxTables.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform::coreml {
class MLModel;
}

namespace norvox {

// The flow and HiFT vocoder stage both Chatterbox engines end a request with, on fixed buckets
// of `tokenBucket` token slots and twice as many mel frames. The flow turns the voice's prompt
// and the speech tokens into mel frames from Gaussian noise; the vocoder turns the new frames,
// eight random phases and Gaussian noise into samples, cut to 480 per frame, with 20 ms of
// silence and a 20 ms half-cosine fade-in. Draws come from the request's generator in the
// order flow noise, phases, vocoder noise. Sizes are checked before any array is built.
// Stateless; the models accept concurrent predictions.
struct ChatterboxFlowVocoder {
    ChatterboxFlowVocoder() = delete;

    // Throws ChatterboxError::processingFailed for no speech tokens, more than the bucket
    // leaves after the prompt, or a missing "mel".
    static std::shared_ptr<const platform::coreml::MLMultiArray> runFlow(const platform::coreml::MLModel& flow,
                                                                         const ChatterboxTables::Voice& voice,
                                                                         std::span<const std::int64_t> speechTokens,
                                                                         std::int64_t tokenBucket, SplitMix64& rng);
    // Throws ChatterboxError::processingFailed for more frames than the bucket leaves after the
    // prompt, a flow "mel" under 80 x frames values, or a missing "audio".
    static std::vector<float> runVocoder(const platform::coreml::MLModel& vocoder, const ChatterboxTables::Voice& voice,
                                         const platform::coreml::MLMultiArray& mel, std::int64_t melFrames,
                                         std::int64_t tokenBucket, SplitMix64& rng);
    // One Gaussian value from two uniform draws (the first floored at 1e-12), in double precision.
    static float gaussian(SplitMix64& rng);
};

} // namespace norvox
