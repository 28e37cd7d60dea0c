/*
 * Forwards the TtsEngine calls to a manager held in a FirstUseManager, which gets a lambda that
 * builds it from the directory and download options. Synthesis turns the request into settings and
 * runs in a callback that receives the manager.
 */
#include "Norvox/TTS/Engines/NeuTtsEngineAdapter.hpp"

namespace norvox {

NeuTtsEngineAdapter::NeuTtsEngineAdapter(const TtsEngineOptions& options)
    : manager_([load = NeuTtsModels::LoadOptions{.directory = options.directory,
                                                 .progressHandler = options.download.progressHandler,
                                                 .cancellation = options.download.cancellation,
                                                 .hub = options.download.hub}] {
          // `load` is captured by value, so the lambda holds no reference to the constructor's
          // `options`.
          return std::make_unique<NeuTtsManager>(load);
      }),
      progress_(options.download.progressHandler) {}

NeuTtsEngineAdapter::~NeuTtsEngineAdapter() = default;

void NeuTtsEngineAdapter::initialize() { manager_.initialize(progress_); }
bool NeuTtsEngineAdapter::isAvailable() const { return manager_.isLoaded(); }
void NeuTtsEngineAdapter::cleanup() { manager_.cleanup(); }

SynthesizedAudio NeuTtsEngineAdapter::synthesize(std::string_view text, const SynthesisRequest& request) {
    NeuTtsSynthesizer::Settings settings;
    settings.speaker = request.voice.value_or(settings.speaker);
    settings.seed = request.seed.value_or(settings.seed);
    // The callback borrows `text` and `settings` by reference, so it must finish before this call
    // returns.
    return manager_.synthesize([&](NeuTtsManager& manager) { return manager.synthesize(text, settings); });
}

} // namespace norvox
