#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoManager.hpp"

#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/Common/EngineTiming.hpp"
#include "platform/core/DecimalText.hpp"

namespace norvox {
ChatterboxNanoManager::ChatterboxNanoManager(ChatterboxNanoModels::LoadOptions loadOptions)
    : loadOptions_(std::move(loadOptions)) {}
ChatterboxNanoManager::ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity)
    : ChatterboxNanoManager(ChatterboxNanoModels::LoadOptions{
          .directory = std::nullopt, .capacity = outputCapacity, .progressHandler = {}}) {}

void ChatterboxNanoManager::initialize(ProgressHandler progressHandler) {
    const std::lock_guard lock(loadLock_);
    if (models_) return;
    auto options = loadOptions_;
    options.progressHandler = std::move(progressHandler);
    models_ = std::make_shared<const ChatterboxNanoModels>(ChatterboxNanoModels::load(options));
    logger_.info("Chatterbox Nano models ready (" + std::string(rawValue(loadOptions_.capacity)) + " capacity)");
}

std::shared_ptr<const ChatterboxNanoModels> ChatterboxNanoManager::loadedModels() const {
    const std::lock_guard lock(loadLock_);
    return models_;
}

ChatterboxNanoManager::Audio ChatterboxNanoManager::synthesize(std::string_view text,
                                                               const ChatterboxNanoSynthesizer::Settings& settings) {
    if (!loadedModels()) initialize();
    auto models = loadedModels();
    if (!models) throw ChatterboxError::processingFailed("models unavailable");
    auto result = ChatterboxNanoSynthesizer(std::move(models)).synthesize(text, settings);
    logger_.info(timingLine(result));
    return {std::move(result.samples), ChatterboxNanoConstants::sampleRate};
}

std::string ChatterboxNanoManager::timingLine(const ChatterboxNanoSynthesizer::Result& result) {
    const double seconds = static_cast<double>(result.samples.size()) / ChatterboxNanoConstants::sampleRate;
    return "Synthesized " + platform::decimalText(seconds, 2) + "s (" + std::to_string(result.speechTokenCount) +
           " tokens): prefill " + EngineTiming::wholeMilliseconds(result.prefillSeconds) + "ms, decode " +
           EngineTiming::perStep(result.decodeSeconds, result.decodeSteps) + "ms/token, flow " +
           EngineTiming::wholeMilliseconds(result.flowSeconds) + "ms, vocoder " +
           EngineTiming::wholeMilliseconds(result.vocoderSeconds) + "ms";
}

} // namespace norvox
