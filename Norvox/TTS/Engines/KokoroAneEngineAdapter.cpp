/*
 * Adapts the Kokoro manager to the engine interface. The constructor makes the migration
 * coordinator, then the manager that is built with it; initialisation and synthesis pass the
 * manager the cancellation token from the stored options.
 */
#include "Norvox/TTS/Engines/KokoroAneEngineAdapter.hpp"

#include "Norvox/TTS/Frontend/Common/G2PModel.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneManager.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneModelCacheMigrationCoordinator.hpp"

namespace norvox {

KokoroAneEngineAdapter::KokoroAneEngineAdapter(const TtsEngineOptions& options)
    : coordinator_(std::make_unique<KokoroAneModelCacheMigrationCoordinator>(options.download.modelHub())),
      options_(options) {
    KokoroAneManager::Options settings;
    settings.directory = options.directory;
    // The caller's word model is used when given, else the shared one.
    manager_ = std::make_unique<KokoroAneManager>(settings, *coordinator_,
                                                  options.wordModel ? *options.wordModel : G2PModel::shared());
}

// Defined here, where both owned types are complete, as their unique pointers need for deletion.
KokoroAneEngineAdapter::~KokoroAneEngineAdapter() = default;

void KokoroAneEngineAdapter::initialize() { manager_->initialize({}, options_.download.cancellation); }
bool KokoroAneEngineAdapter::isAvailable() const { return manager_->isAvailable(); }
void KokoroAneEngineAdapter::cleanup() { manager_->cleanup(); }

SynthesizedAudio KokoroAneEngineAdapter::synthesize(std::string_view text, const SynthesisRequest& request) {
    auto result =
        manager_->synthesizeDetailed(text, request.voice, request.speed.value_or(1), options_.download.cancellation);
    return {std::move(result.samples), result.sampleRate};
}

} // namespace norvox
