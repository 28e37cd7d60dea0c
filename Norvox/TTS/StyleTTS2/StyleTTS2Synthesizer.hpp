#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// One utterance of StyleTTS2 token ids plus a reference mel to 24 kHz samples: the eight stage
// models of the shared store run in a fixed order (text encoder, BERT, reference encoder,
// diffusion sampler, duration predictor, F0 and harmonic source, pre-decoder, decoder) with the
// glue operations between them, and the waveform's last 50 samples are dropped. Every model
// output is checked against the size the next step needs (invalidTensorShape naming the stage).
// Keeps no state beyond the store: synthesize() may run on several threads at once.
class StyleTTS2Synthesizer {
public:
    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    // `referenceMel`: 80 bands × `referenceMelFrames`, band-major. Throws StyleTTS2Error (and
    // the store's errors); nothing runs for an empty utterance or more than 256 ids.
    std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                  std::int64_t referenceMelFrames, float alpha, float beta,
                                  std::uint64_t noiseSeed) const;

private:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    using Outputs = std::shared_ptr<const platform::coreml::MLFeatureProvider>;

    struct BertOutput {
        std::vector<float> bertDur;
        std::vector<float> dEn; // cropped to N positions, C × N
        std::int64_t dEnChannels = 0;
    };
    struct DurationOutput {
        std::vector<float> d;
        Array logits;
    };
    struct SourceOutput {
        std::vector<float> f0;
        std::vector<float> n;
        std::vector<float> har;
    };

    std::vector<float> runTextEncoder(std::span<const std::int32_t> tokenIds) const;
    BertOutput runBert(std::span<const std::int32_t> tokenIds, std::int64_t paddedT) const;
    std::vector<float> runRefEncoder(std::span<const float> mel, std::int64_t frames) const;
    std::vector<float> runFusedSampler(const std::vector<float>& bertDur, std::int64_t paddedT,
                                       const std::vector<float>& refS, std::uint64_t noiseSeed,
                                       std::int64_t tokenCount) const;
    DurationOutput runDurationPredictor(const BertOutput& bert, std::int64_t realN, const std::vector<float>& s) const;
    SourceOutput runFusedF0nHarSource(const std::vector<float>& en, std::int64_t enChannels, std::int64_t frames,
                                      const std::vector<float>& s) const;
    std::vector<float> runDecoderPre(const std::vector<float>& asr, std::int64_t asrChannels, std::int64_t frames,
                                     const SourceOutput& source, const std::vector<float>& ref) const;
    std::vector<float> runDecoderUpsample(const std::vector<float>& xPre, std::int64_t frames,
                                          const std::vector<float>& ref, const std::vector<float>& har) const;

    // The model's prediction; any runtime error becomes inferenceFailed(stage, its text).
    static Outputs predict(const platform::coreml::MLModel& model, const platform::coreml::MLFeatureProvider& inputs,
                           const std::string& stage);
    // The first declared output as an array; inferenceFailed "no output value" without one.
    static Array firstOutput(const platform::coreml::MLModel& model, const Outputs& outputs, const std::string& stage);
    // The outputs in ascending name order, exactly `count` of them.
    static std::vector<Array> sortedOutputs(const platform::coreml::MLModel& model, const Outputs& outputs,
                                            std::size_t count, const std::string& stage);
    static std::vector<std::string> orderedOutputs(const platform::coreml::MLModel& model);

    AppLogger logger_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

} // namespace norvox
