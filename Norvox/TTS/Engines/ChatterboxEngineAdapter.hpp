/*
 * Declares an adapter that pairs a replaceable Chatterbox manager with the progress handler used
 * on explicit initialisation. The calls forward to the holder, which tracks whether the models are
 * loaded.
 */
#pragma once

#include "Norvox/TTS/Chatterbox/ChatterboxManager.hpp"
#include "Norvox/TTS/Common/TtsEngine.hpp"
#include "Norvox/TTS/Engines/FirstUseManager.hpp"
#include "Norvox/TTS/Engines/TtsEngineOptions.hpp"

#include <memory>

namespace norvox {

// ChatterboxManager as a TtsEngine. Takes the request's language ("en" when unset) and seed.
class ChatterboxEngineAdapter final : public TtsEngine {
public:
    explicit ChatterboxEngineAdapter(const TtsEngineOptions& options);
    ~ChatterboxEngineAdapter() override;

    TtsBackend backend() const override { return TtsBackend::chatterbox; }
    void initialize() override;
    // True after initialize or a synthesis has returned normally, false again after cleanup.
    bool isAvailable() const override;
    SynthesizedAudio synthesize(std::string_view text, const SynthesisRequest& request) override;
    void cleanup() override;

private:
    FirstUseManager<ChatterboxManager> manager_;
    ProgressHandler progress_;
};

} // namespace norvox
