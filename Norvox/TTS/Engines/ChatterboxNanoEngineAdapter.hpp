/*
 * Declares the engine-interface wrapper around the Chatterbox Nano manager. It keeps the holder
 * that can replace the manager and the progress handler passed at initialisation.
 */
#pragma once

#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoManager.hpp"
#include "Norvox/TTS/Common/TtsEngine.hpp"
#include "Norvox/TTS/Engines/FirstUseManager.hpp"
#include "Norvox/TTS/Engines/TtsEngineOptions.hpp"

#include <memory>

namespace norvox {

// ChatterboxNanoManager (standard capacity) as a TtsEngine. Takes the request's seed.
class ChatterboxNanoEngineAdapter final : public TtsEngine {
public:
    explicit ChatterboxNanoEngineAdapter(const TtsEngineOptions& options);
    ~ChatterboxNanoEngineAdapter() override;

    TtsBackend backend() const override { return TtsBackend::chatterboxNano; }
    void initialize() override;
    bool isAvailable() const override;
    SynthesizedAudio synthesize(std::string_view text, const SynthesisRequest& request) override;
    void cleanup() override;

private:
    FirstUseManager<ChatterboxNanoManager> manager_;
    // Copied from the options because initialize() takes no arguments and the options are not
    // kept.
    ProgressHandler progress_;
};

} // namespace norvox
