#pragma once

#include "Norvox/Foundation/MLArray/SplitMix64.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxSynthesisResult.hpp"
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoConstants.hpp"
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoModels.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace norvox {

// One Chatterbox Nano request, text to 24 kHz samples: byte-level BPE tokens, a single-sequence
// prefill, a 12-layer stateful decode with temperature, top-k, top-p and repetition penalty
// within the capacity's generation budget, three silence tokens, then the flow and vocoder
// stage on the capacity's buckets. Every draw comes from one SplitMix64 set to the seed, in the
// order sampler, flow noise, phases, vocoder noise. Model outputs are checked to hold what is
// read of them. Holds only the shared models; calls may run on several threads at once.
class ChatterboxNanoSynthesizer {
public:
    struct Settings {
        float temperature = ChatterboxNanoConstants::temperature;             // 0 or below: unscaled
        int topK = ChatterboxNanoConstants::topK;                             // off at <= 0 or >= 6563
        float topP = ChatterboxNanoConstants::topP;                           // off at 1 or above
        float repetitionPenalty = ChatterboxNanoConstants::repetitionPenalty; // factor for drawn tokens
        std::uint64_t seed = 0;                                               // the generator's initial state
    };

    using Result = ChatterboxSynthesisResult; // samples at 24000 Hz

    explicit ChatterboxNanoSynthesizer(std::shared_ptr<const ChatterboxNanoModels> models);

    // Throws ChatterboxError (text too long, too much speech, no speech, short or missing model
    // outputs); model errors and cancellation pass through.
    Result synthesize(std::string_view text, const Settings& settings,
                      const platform::CancellationToken& token = platform::CancellationToken::none()) const;

    // Temperature, top-k, top-p, then the repetition penalty over the distinct ids of
    // `generated`, then one draw over unnormalised weights; the generator advances exactly
    // once, even for empty logits (which give 0). A history id outside the logits throws
    // ChatterboxError::processingFailed before anything changes.
    static std::int64_t sample(std::span<float> logits, std::span<const std::int64_t> generated, float temperature,
                               int topK, float topP, float repetitionPenalty, SplitMix64& rng);

    std::shared_ptr<const platform::coreml::MLMultiArray> runFlow(std::span<const std::int64_t> speechTokens,
                                                                  SplitMix64& rng) const;
    std::vector<float> runVocoder(const platform::coreml::MLMultiArray& mel, std::int64_t melFrames,
                                  SplitMix64& rng) const;

private:
    std::shared_ptr<const ChatterboxNanoModels> models_;
};

} // namespace norvox
