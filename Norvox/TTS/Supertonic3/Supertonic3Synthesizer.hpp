#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3LatentSampler.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3ModelStore.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "platform/coreml/MLFeatureValue.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::coreml {
class MLModel;
class MLFeatureProvider;
} // namespace platform::coreml

namespace norvox {

// One Supertonic-3 text chunk to samples: the chunk's character ids, a duration prediction, the
// text encoding against the voice style, a Gaussian latent sized by the duration, `totalSteps`
// denoising passes (padded to the estimator's bucket and cut back) and the vocoder, trimmed to
// the predicted duration. Keeps no state beyond the shared store: infer() may run on several
// threads at once when the random source may.
class Supertonic3Synthesizer {
public:
    struct Result {
        std::vector<float> samples; // at the store's sample rate
        float duration = 0;         // seconds, after the speed
    };

    Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store, Supertonic3UnicodeProcessor processor,
                           Supertonic3LatentSampler::RandomSource rng = Supertonic3LatentSampler::systemRandomSource());

    // Throws Supertonic3Error: unsupportedLanguage before any model runs, inferenceFailed for a
    // negative `totalSteps` (before anything runs), a non-finite predicted duration or a failing
    // stage, invalidTensorShape for a style or output of the wrong size, the store's errors.
    Result infer(std::string_view text, const std::string& language, const Supertonic3VoiceStyle& style,
                 std::int64_t totalSteps, float speed) const;

private:
    using Inputs = std::map<std::string, platform::coreml::MLFeatureValue>;

    static std::shared_ptr<const platform::coreml::MLFeatureProvider>
    predict(const std::string& stage, const platform::coreml::MLModel& model, Inputs inputs);
    static std::shared_ptr<platform::coreml::MLMultiArray> output(const platform::coreml::MLFeatureProvider& outputs,
                                                                  const std::string& name, const std::string& stage);
    static platform::coreml::MLFeatureValue tensor(const std::vector<float>& values,
                                                   const std::vector<std::int64_t>& shape);

    AppLogger logger_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    Supertonic3UnicodeProcessor processor_;
    Supertonic3LatentSampler::RandomSource rng_;
};

} // namespace norvox
