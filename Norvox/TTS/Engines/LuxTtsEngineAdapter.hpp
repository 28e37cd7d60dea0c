#pragma once

#include "Norvox/TTS/Common/TtsEngine.hpp"
#include "Norvox/TTS/Engines/TtsEngineOptions.hpp"

#include <memory>

namespace norvox {

class LuxTtsManager;

// LuxTtsManager (the default variant) as a TtsEngine. Needs the request's reference audio and
// its text (the voice prompt); takes its speed and seed.
class LuxTtsEngineAdapter final : public TtsEngine {
public:
    explicit LuxTtsEngineAdapter(const TtsEngineOptions& options);
    ~LuxTtsEngineAdapter() override;

    TtsBackend backend() const override { return TtsBackend::luxtts; }
    void initialize() override;
    bool isAvailable() const override;
    SynthesizedAudio synthesize(std::string_view text, const SynthesisRequest& request) override;
    void cleanup() override;

private:
    std::unique_ptr<LuxTtsManager> manager_;
    TtsEngineOptions options_;
};

} // namespace norvox
