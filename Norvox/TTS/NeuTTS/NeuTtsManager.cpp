/*
 * Loads the model set once under a lock and runs each request on its own synthesizer over that
 * shared set. synthesize loads on demand, then logs the timing line and moves the samples out of
 * the result.
 */
#include "Norvox/TTS/NeuTTS/NeuTtsManager.hpp"

#include "Norvox/TTS/Common/EngineTiming.hpp"
#include "platform/core/DecimalText.hpp"

namespace norvox {
NeuTtsManager::NeuTtsManager(NeuTtsModels::LoadOptions loadOptions) : loadOptions_(std::move(loadOptions)) {}
NeuTtsManager::NeuTtsManager() : NeuTtsManager(NeuTtsModels::LoadOptions{}) {}

void NeuTtsManager::initialize(ProgressHandler progressHandler) {
    const std::lock_guard lock(loadLock_);
    // Checked under the lock, so of several threads that found no models only the first loads. A
    // load that throws leaves models_ null, and the next call tries again.
    if (models_) return;
    auto options = loadOptions_;
    options.progressHandler = std::move(progressHandler);
    models_ = std::make_shared<const NeuTtsModels>(NeuTtsModels::load(options));
    logger_.info("NeuTTS-2E models ready");
}

std::shared_ptr<const NeuTtsModels> NeuTtsManager::loadedModels() const {
    const std::lock_guard lock(loadLock_);
    return models_;
}

NeuTtsManager::Audio NeuTtsManager::synthesize(std::string_view text, const NeuTtsSynthesizer::Settings& settings) {
    if (!loadedModels()) initialize();
    auto result = NeuTtsSynthesizer(loadedModels()).synthesize(text, settings);
    logger_.info(timingLine(result));
    return {std::move(result.samples), NeuTtsConstants::sampleRate};
}

std::string NeuTtsManager::timingLine(const NeuTtsSynthesizer::Result& result) {
    // The cast keeps the fraction: 36,000 samples at 24,000 Hz are 1.5 seconds, where integer
    // division would give 1.
    const double seconds = static_cast<double>(result.samples.size()) / NeuTtsConstants::sampleRate;
    return "Synthesized " + platform::decimalText(seconds, 2) + "s (" + std::to_string(result.codeCount) +
           " codes): prefill " + EngineTiming::wholeMilliseconds(result.prefillSeconds) + "ms, decode " +
           EngineTiming::perStep(result.decodeSeconds, result.decodeSteps) + "ms/token, codec " +
           EngineTiming::wholeMilliseconds(result.codecSeconds) + "ms";
}

} // namespace norvox
