/*
 * Loads one model set on demand and runs each request on it. A request makes sure the set is
 * loaded, takes its own shared pointer to it and synthesizes outside the lock, so requests wait
 * for each other only around loading.
 */
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoManager.hpp"

#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"

namespace norvox {
ChatterboxNanoManager::ChatterboxNanoManager(ChatterboxNanoModels::LoadOptions loadOptions)
    : loadOptions_(std::move(loadOptions)) {}
ChatterboxNanoManager::ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity)
    : ChatterboxNanoManager(ChatterboxNanoModels::LoadOptions{
          .directory = std::nullopt, .capacity = outputCapacity, .progressHandler = {}}) {}

void ChatterboxNanoManager::initialize(ProgressHandler progressHandler) {
    const std::lock_guard lock(loadLock_);
    if (models_) return;
    // The handler goes into a copy, so loadOptions_ stays unchanged and can be read without the
    // lock.
    auto options = loadOptions_;
    options.progressHandler = std::move(progressHandler);
    // If the load throws, models_ stays empty and the next call tries again.
    models_ = std::make_shared<const ChatterboxNanoModels>(ChatterboxNanoModels::load(options));
    logger_.info("Chatterbox Nano models ready (" + std::string(rawValue(loadOptions_.capacity)) + " capacity)");
}

std::shared_ptr<const ChatterboxNanoModels> ChatterboxNanoManager::loadedModels() const {
    const std::lock_guard lock(loadLock_);
    return models_;
}

ChatterboxNanoManager::Audio ChatterboxNanoManager::synthesize(std::string_view text,
                                                               const ChatterboxNanoSynthesizer::Settings& settings) {
    // Two threads may both get here; the second waits in initialize and then finds the models
    // present.
    if (!loadedModels()) initialize();
    auto models = loadedModels();
    if (!models) throw ChatterboxError::processingFailed("models unavailable");
    auto result = ChatterboxNanoSynthesizer(std::move(models)).synthesize(text, settings);
    // Logged while the result still holds its samples, which the return moves out.
    logger_.info(timingLine(result));
    return {std::move(result.samples), ChatterboxNanoConstants::sampleRate};
}

std::string ChatterboxNanoManager::timingLine(const ChatterboxNanoSynthesizer::Result& result) {
    return result.timingLine(ChatterboxNanoConstants::sampleRate);
}

} // namespace norvox
