#pragma once

#include "Norvox/TTS/Common/TtsEngine.hpp"
#include "Norvox/TTS/Engines/TtsEngineOptions.hpp"
#include "platform/core/CancellationToken.hpp"

#include <memory>

namespace norvox {

class PocketTtsManager;

// PocketTtsManager (English) as a TtsEngine. Takes the request's voice.
class PocketTtsEngineAdapter final : public TtsEngine {
public:
    explicit PocketTtsEngineAdapter(const TtsEngineOptions& options);
    ~PocketTtsEngineAdapter() override;

    TtsBackend backend() const override { return TtsBackend::pocketTts; }
    void initialize() override;
    bool isAvailable() const override;
    SynthesizedAudio synthesize(std::string_view text, const SynthesisRequest& request) override;
    void cleanup() override;

private:
    std::unique_ptr<PocketTtsManager> manager_;
    platform::CancellationToken cancellation_; // the options' token: it stops a load
};

} // namespace norvox
