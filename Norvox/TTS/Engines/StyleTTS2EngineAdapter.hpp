#pragma once

#include "Norvox/TTS/Common/TtsEngine.hpp"
#include "Norvox/TTS/Engines/TtsEngineOptions.hpp"

#include <memory>

namespace norvox {

class StyleTTS2Manager;

// StyleTTS2Manager as a TtsEngine. Needs the request's reference audio (the voice's style);
// takes its seed.
class StyleTTS2EngineAdapter final : public TtsEngine {
public:
    explicit StyleTTS2EngineAdapter(const TtsEngineOptions& options);
    ~StyleTTS2EngineAdapter() override;

    TtsBackend backend() const override { return TtsBackend::styletts2; }
    void initialize() override;
    bool isAvailable() const override;
    SynthesizedAudio synthesize(std::string_view text, const SynthesisRequest& request) override;
    void cleanup() override;

private:
    std::unique_ptr<StyleTTS2Manager> manager_;
};

} // namespace norvox
