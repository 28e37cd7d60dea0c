#pragma once

#include "Norvox/TTS/Tessary/TessaryModelStore.hpp"
#include "Norvox/TTS/Tessary/TessaryVariant.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// One chunk of interspersed Tessary ids to 24 kHz samples: the encoder gives per-token priors
// and log-durations, the durations expand the priors to frames with seeded noise, the smallest
// synthesizer bucket holding the frames makes the audio, which is cut to the frames, faded at
// both ends and clamped to [-1, 1]. Model outputs are checked for size before they are read.
// Keeps no state beyond the shared store: synthesize() may run on several threads at once.
class TessarySynthesizer {
public:
    TessarySynthesizer(std::shared_ptr<TessaryModelStore> store, TessaryVariant variant);

    // Throws TessaryError: inputProcessingFailed for 0 or more than 512 tokens, a speed that is
    // not positive and finite, or non-finite durations; durationOverflow above 2048 frames;
    // predictionFailed for failing or malformed model outputs; the store's errors.
    std::vector<float> synthesize(std::span<const std::int32_t> tokens, float noiseScale, float speed,
                                  std::uint64_t noiseSeed) const;

    // The output `name` as floats (float16, float32 and float64 arrays, read in logical order).
    static std::vector<float> floats(const platform::coreml::MLFeatureProvider& outputs, const std::string& name);
    // Linear fade over min(count / 2, 120) samples at both ends.
    static void edgeFade(std::vector<float>& samples);

private:
    // Frames per token from the log-durations, all checked before any becomes an integer.
    static std::vector<std::int64_t> durations(std::span<const float> logw, std::size_t tokens, float speed);

    std::shared_ptr<TessaryModelStore> store_;
    TessaryVariant variant_;
};

} // namespace norvox
