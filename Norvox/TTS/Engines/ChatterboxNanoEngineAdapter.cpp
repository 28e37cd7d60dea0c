/*
 * Adapts the Chatterbox Nano manager to the engine interface. Calls go through a holder that owns
 * the manager and a loaded flag: initialize or a successful synthesis sets the flag, cleanup
 * clears it.
 */
#include "Norvox/TTS/Engines/ChatterboxNanoEngineAdapter.hpp"

namespace norvox {

// The factory owns a copy of the load options, so a manager made at cleanup gets the same
// directory, capacity, cancellation and hub as the first.
ChatterboxNanoEngineAdapter::ChatterboxNanoEngineAdapter(const TtsEngineOptions& options)
    : manager_([load = ChatterboxNanoModels::LoadOptions{.directory = options.directory,
                                                         .capacity = ChatterboxNanoOutputCapacity::standard,
                                                         .progressHandler = options.download.progressHandler,
                                                         .cancellation = options.download.cancellation,
                                                         .hub = options.download.hub}] {
          return std::make_unique<ChatterboxNanoManager>(load);
      }),
      progress_(options.download.progressHandler) {}

ChatterboxNanoEngineAdapter::~ChatterboxNanoEngineAdapter() = default;

void ChatterboxNanoEngineAdapter::initialize() { manager_.initialize(progress_); }
bool ChatterboxNanoEngineAdapter::isAvailable() const { return manager_.isLoaded(); }
void ChatterboxNanoEngineAdapter::cleanup() { manager_.cleanup(); }

SynthesizedAudio ChatterboxNanoEngineAdapter::synthesize(std::string_view text, const SynthesisRequest& request) {
    ChatterboxNanoSynthesizer::Settings settings;
    settings.seed = request.seed.value_or(settings.seed);
    // The lambda borrows text and settings, which works because the holder runs it before
    // returning.
    return manager_.synthesize([&](ChatterboxNanoManager& manager) { return manager.synthesize(text, settings); });
}

} // namespace norvox
