/*
 * Loads the model set under a mutex, keeps it behind a shared pointer, and runs each request
 * through a synthesizer made for that request. The mutex covers loading and reading the pointer
 * but not synthesis, so requests can overlap.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxManager.hpp"

#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"

namespace norvox {
ChatterboxManager::ChatterboxManager(ChatterboxModels::LoadOptions loadOptions)
    : loadOptions_(std::move(loadOptions)) {}
ChatterboxManager::ChatterboxManager() : ChatterboxManager(ChatterboxModels::LoadOptions{}) {}

void ChatterboxManager::initialize(ProgressHandler progressHandler) {
    const std::lock_guard lock(loadLock_);
    // A caller that waited for another's load returns here, and its own progress handler is
    // dropped unused.
    if (models_) return;
    auto options = loadOptions_;
    options.progressHandler = std::move(progressHandler);
    // Assigned only once the load has returned; if it throws, models_ stays null and the next call
    // tries again.
    models_ = std::make_shared<const ChatterboxModels>(ChatterboxModels::load(options));
    logger_.info("Chatterbox Multilingual models ready");
}

std::shared_ptr<const ChatterboxModels> ChatterboxManager::loadedModels() const {
    const std::lock_guard lock(loadLock_);
    return models_;
}

ChatterboxManager::Audio ChatterboxManager::synthesize(std::string_view text, std::string_view language,
                                                       const ChatterboxSynthesizer::Settings& settings) {
    // Two threads may both see null here; initialize looks again under the lock, so only one of
    // them loads.
    if (!loadedModels()) initialize();
    auto models = loadedModels();
    if (!models) throw ChatterboxError::processingFailed("models unavailable");
    auto result = ChatterboxSynthesizer(std::move(models)).synthesize(text, language, settings);
    logger_.info(timingLine(result));
    return {std::move(result.samples), ChatterboxConstants::sampleRate};
}

std::string ChatterboxManager::timingLine(const ChatterboxSynthesizer::Result& result) {
    return result.timingLine(ChatterboxConstants::sampleRate);
}

} // namespace norvox
