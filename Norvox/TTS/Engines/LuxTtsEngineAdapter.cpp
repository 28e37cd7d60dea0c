/*
 * Adapts the LuxTTS manager to the engine interface. The manager is built from the engine options;
 * each synthesis then needs a voice prompt, while speed and seed fall back to the manager's own
 * defaults.
 */
#include "Norvox/TTS/Engines/LuxTtsEngineAdapter.hpp"

#include "Norvox/Foundation/ResourceBundle.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsManager.hpp"

namespace norvox {

LuxTtsEngineAdapter::LuxTtsEngineAdapter(const TtsEngineOptions& options)
    : manager_(std::make_unique<LuxTtsManager>(
          options.download.modelHub(), ResourceBundle::package(options.download.fileSystem()), options.directory,
          ModelNames::LuxTts::defaultVariant(), options.computeUnits)),
      options_(options) {}

LuxTtsEngineAdapter::~LuxTtsEngineAdapter() = default;

void LuxTtsEngineAdapter::initialize() {
    manager_->initialize(options_.download.progressHandler, options_.download.cancellation);
}
bool LuxTtsEngineAdapter::isAvailable() const { return manager_->isAvailable(); }
void LuxTtsEngineAdapter::cleanup() { manager_->cleanup(); }

SynthesizedAudio LuxTtsEngineAdapter::synthesize(std::string_view text, const SynthesisRequest& request) {
    LuxTtsManager::Options settings;
    settings.speed = request.speed.value_or(settings.speed);
    settings.seed = request.seed.value_or(settings.seed);
    // Both prompt fields are checked while the arguments are evaluated, so a missing one throws
    // before the manager starts any work. With both unset, either may be the one named.
    auto result = manager_->synthesize(std::string(text), requiredField(request.referenceAudio, "a voice prompt"),
                                       requiredField(request.referenceText, "the voice prompt's text"), settings);
    return {std::move(result.samples), result.sampleRate};
}

} // namespace norvox
