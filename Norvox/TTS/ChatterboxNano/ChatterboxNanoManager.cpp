#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoManager.hpp"

#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"

#include <algorithm>
#include <cstdio>

namespace norvox {
namespace {

std::string wholeMilliseconds(double seconds) { return std::to_string(static_cast<long long>(seconds * 1000.0)); }

std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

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
    const auto steps = std::max<std::int64_t>(result.decodeSteps, 1);
    return "Synthesized " + formatted("%.2f", seconds) + "s (" + std::to_string(result.speechTokenCount) +
           " tokens): prefill " + wholeMilliseconds(result.prefillSeconds) + "ms, decode " +
           formatted("%.1f", result.decodeSeconds * 1000.0 / static_cast<double>(steps)) + "ms/token, flow " +
           wholeMilliseconds(result.flowSeconds) + "ms, vocoder " + wholeMilliseconds(result.vocoderSeconds) + "ms";
}

} // namespace norvox
