#pragma once

#include "Norvox/Foundation/MLArray/SplitMix64.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxFlowVocoder.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxModels.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxSynthesisResult.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace norvox {

// One multilingual Chatterbox request, text to 24 kHz samples: text tokens, a guided prefill
// over a conditioned and an unconditioned row, a stateful decode that draws speech tokens one
// at a time while the alignment analyzer forbids or forces the end, then the flow model and
// the HiFT vocoder. Every random draw of a request comes from one SplitMix64 set to the seed,
// in the order sampler, flow noise, phases, vocoder noise. Every model output is checked to be
// large enough before it is read. Holds only the shared, read-only model set; each call keeps
// its state on its own stack, so calls may run on several threads at once.
class ChatterboxSynthesizer {
public:
    struct Settings {
        float cfgWeight = ChatterboxConstants::cfgWeight;                 // classifier-free guidance weight
        float temperature = ChatterboxConstants::temperature;             // sampling temperature
        float repetitionPenalty = ChatterboxConstants::repetitionPenalty; // factor for tokens already drawn
        float minP = ChatterboxConstants::minP;                           // relative probability floor
        float topP = ChatterboxConstants::topP;                           // nucleus mass; 1 is off
        std::uint64_t seed = 0;                                           // the generator's initial state
    };

    using Result = ChatterboxSynthesisResult; // samples at 24000 Hz

    explicit ChatterboxSynthesizer(std::shared_ptr<const ChatterboxModels> models);

    // Throws ChatterboxError (unsupported language, text too long, too much speech, no speech,
    // short or missing model outputs); model errors and cancellation pass through.
    Result synthesize(std::string_view text, std::string_view language, const Settings& settings,
                      const platform::CancellationToken& token = platform::CancellationToken::none()) const;

    // Draws the next token from a guided logits row: repetition penalty over the distinct ids of
    // `generated`, temperature (at least 1e-6), softmax, min-p, top-p, then one uniform draw. The
    // generator advances exactly once, even for empty logits (which give 0). When min-p would
    // remove every token the most probable one stays; history ids outside the logits are ignored.
    static std::int64_t sample(std::span<float> logits, std::span<const std::int64_t> generated, float temperature,
                               float repetitionPenalty, float minP, float topP, SplitMix64& rng);

    // The flow model's "mel" for the voice's prompt followed by `speechTokens` (1 ... 500 − P
    // of them, each below 6561).
    std::shared_ptr<const platform::coreml::MLMultiArray> runFlow(std::span<const std::int64_t> speechTokens,
                                                                  SplitMix64& rng) const;
    // The samples of the new speech's `melFrames` frames of `mel`, cut to 480 per frame, with
    // 20 ms of silence and a 20 ms fade-in at the start.
    std::vector<float> runVocoder(const platform::coreml::MLMultiArray& mel, std::int64_t melFrames,
                                  SplitMix64& rng) const;

    // One Gaussian value from two uniform draws (the first floored at 1e-12), in double precision.
    static float gaussian(SplitMix64& rng) { return ChatterboxFlowVocoder::gaussian(rng); }

private:
    std::shared_ptr<const ChatterboxModels> models_;
};

} // namespace norvox
