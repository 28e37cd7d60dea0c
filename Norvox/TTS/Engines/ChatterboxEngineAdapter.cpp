/*
 * Adapts the Chatterbox manager to the engine interface through a first-use holder. Loading
 * happens either in initialize or in the first synthesis; cleanup swaps in a fresh manager, after
 * which either may load again.
 */
#include "Norvox/TTS/Engines/ChatterboxEngineAdapter.hpp"

namespace norvox {

// The load options are captured by value because the holder keeps this factory and runs it again
// on cleanup, when the constructor's argument may be gone.
ChatterboxEngineAdapter::ChatterboxEngineAdapter(const TtsEngineOptions& options)
    : manager_([load = ChatterboxModels::LoadOptions{.directory = options.directory,
                                                     .progressHandler = options.download.progressHandler,
                                                     .cancellation = options.download.cancellation,
                                                     .hub = options.download.hub}] {
          return std::make_unique<ChatterboxManager>(load);
      }),
      progress_(options.download.progressHandler) {}

ChatterboxEngineAdapter::~ChatterboxEngineAdapter() = default;

void ChatterboxEngineAdapter::initialize() { manager_.initialize(progress_); }
bool ChatterboxEngineAdapter::isAvailable() const { return manager_.isLoaded(); }
void ChatterboxEngineAdapter::cleanup() { manager_.cleanup(); }

SynthesizedAudio ChatterboxEngineAdapter::synthesize(std::string_view text, const SynthesisRequest& request) {
    ChatterboxSynthesizer::Settings settings;
    // An unset seed keeps the synthesizer's default.
    settings.seed = request.seed.value_or(settings.seed);
    const auto language = request.language.value_or(std::string(ChatterboxConstants::defaultLanguage));
    return manager_.synthesize(
        [&](ChatterboxManager& manager) { return manager.synthesize(text, language, settings); });
}

} // namespace norvox
