#pragma once

#include "Norvox/Foundation/MLArray/SplitMix64.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsModels.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/LocalizedError.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// One NeuTTS request: the prompt of a reference speaker, one prefill, the prefill's cache
// seeded into a fresh decode state, top-k sampling one token at a time (the end token barred
// for the first 50 draws) until the end token or the context limit, and one codec call over at
// most 2000 codes. Every draw comes from one SplitMix64 set to the seed. Holds only the shared,
// read-only models; each call keeps its state on its own stack, so calls may run at once.
class NeuTtsSynthesizer {
public:
    class SynthesisError : public platform::LocalizedError {
    public:
        enum class Case { missingOutput, noSpeechGenerated };
        static SynthesisError missingOutput(const std::string& name) {
            return {Case::missingOutput, "Model output '" + name + "' missing or has unexpected type"};
        }
        static SynthesisError noSpeechGenerated() {
            return {Case::noSpeechGenerated, "The language model produced no speech tokens"};
        }
        Case errorCase() const { return case_; }

    private:
        SynthesisError(Case errorCase, const std::string& description)
            : LocalizedError(description), case_(errorCase) {}
        Case case_;
    };

    struct Settings {
        std::string speaker = std::string(NeuTtsConstants::defaultSpeaker);
        std::string emotion = std::string(NeuTtsConstants::defaultEmotion);
        float temperature = NeuTtsConstants::temperature; // sampling temperature
        int topK = NeuTtsConstants::topK;                 // candidates kept; clamped to 1 ... vocabulary
        std::uint64_t seed = 0;                           // the generator's initial state
    };

    struct Result {
        std::vector<float> samples; // 24000 Hz mono
        std::int64_t codeCount = 0; // codes among the drawn tokens, before the cap of 2000
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        std::int64_t decodeSteps = 0; // tokens drawn, the end token included
        double codecSeconds = 0;
    };

    explicit NeuTtsSynthesizer(std::shared_ptr<const NeuTtsModels> models);

    // Throws NeuTtsPrompt::PromptError, SynthesisError, and the speaker file's and the models' errors.
    Result synthesize(std::string_view text, const Settings& settings,
                      const platform::CancellationToken& token = platform::CancellationToken::none()) const;

    // Top-k sampling: keeps the k largest logits (earlier ids on ties; `excluding` never), then
    // one draw from their softmax at `temperature` (at least 1e-6). k is clamped to 1 ... the
    // number of logits and empty slots are never returned; empty logits give 0.
    static std::int64_t sampleTopK(std::span<const float> logits, int k, float temperature,
                                   std::optional<std::int64_t> excluding, SplitMix64& rng);

private:
    std::vector<float> decodeCodes(const std::vector<std::int64_t>& codes) const;

    std::shared_ptr<const NeuTtsModels> models_;
};

} // namespace norvox
