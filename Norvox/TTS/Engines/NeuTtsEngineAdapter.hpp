/*
 * Declares an adapter that holds its manager by value inside a FirstUseManager, so that wrapper's
 * full definition is needed here and a forward declaration would not do.
 */
#pragma once

#include "Norvox/TTS/Common/TtsEngine.hpp"
#include "Norvox/TTS/Engines/FirstUseManager.hpp"
#include "Norvox/TTS/Engines/TtsEngineOptions.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsManager.hpp"

#include <memory>

namespace norvox {

// NeuTtsManager as a TtsEngine. Takes the request's voice (a speaker) and seed.
class NeuTtsEngineAdapter final : public TtsEngine {
public:
    explicit NeuTtsEngineAdapter(const TtsEngineOptions& options);
    ~NeuTtsEngineAdapter() override;

    TtsBackend backend() const override { return TtsBackend::neuTts; }
    void initialize() override;
    bool isAvailable() const override;
    SynthesizedAudio synthesize(std::string_view text, const SynthesisRequest& request) override;
    void cleanup() override;

private:
    FirstUseManager<NeuTtsManager> manager_;
    // Kept because initialize() needs it after the constructor's options may be gone.
    ProgressHandler progress_;
};

} // namespace norvox
