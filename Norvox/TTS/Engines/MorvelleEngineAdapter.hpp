/*
 * Presents a forward-declared manager through the TtsEngine interface, so code that includes this
 * needs no manager definition. The adapter owns the manager and keeps its own options.
 */
#pragma once

#include "Norvox/TTS/Common/TtsEngine.hpp"
#include "Norvox/TTS/Engines/TtsEngineOptions.hpp"

#include <memory>

namespace norvox {

class MorvelleManager;

// MorvelleManager (int8 variant) as a TtsEngine. Takes the request's speed and seed.
class MorvelleEngineAdapter final : public TtsEngine {
public:
    explicit MorvelleEngineAdapter(const TtsEngineOptions& options);
    // Defined out of line because unique_ptr needs the complete manager type to destroy it.
    ~MorvelleEngineAdapter() override;

    TtsBackend backend() const override { return TtsBackend::morvelle; }
    void initialize() override;
    bool isAvailable() const override;
    SynthesizedAudio synthesize(std::string_view text, const SynthesisRequest& request) override;
    void cleanup() override;

private:
    std::unique_ptr<MorvelleManager> manager_;
    TtsEngineOptions options_;
};

} // namespace norvox
