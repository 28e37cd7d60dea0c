/*
 * Declares an adapter that owns a manager and its coordinator behind forward-declared types, so
 * including it does not pull in their headers.
 */
#pragma once

#include "Norvox/TTS/Common/TtsEngine.hpp"
#include "Norvox/TTS/Engines/TtsEngineOptions.hpp"

#include <memory>

namespace norvox {

class KokoroAneManager;
class KokoroAneModelCacheMigrationCoordinator;

// KokoroAneManager (English) as a TtsEngine. Takes the request's voice and speed.
class KokoroAneEngineAdapter final : public TtsEngine {
public:
    explicit KokoroAneEngineAdapter(const TtsEngineOptions& options);
    ~KokoroAneEngineAdapter() override;

    TtsBackend backend() const override { return TtsBackend::kokoroAne; }
    void initialize() override;
    bool isAvailable() const override;
    SynthesizedAudio synthesize(std::string_view text, const SynthesisRequest& request) override;
    void cleanup() override;

private:
    // Declared before manager_, so it is destroyed after the manager that was constructed with it.
    std::unique_ptr<KokoroAneModelCacheMigrationCoordinator> coordinator_;
    std::unique_ptr<KokoroAneManager> manager_;
    TtsEngineOptions options_;
};

} // namespace norvox
