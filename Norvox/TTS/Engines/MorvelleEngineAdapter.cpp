/*
 * Adapts the Morvelle manager, in its int8 variant, to the engine interface, filling unset options
 * and request fields with fixed defaults.
 */
#include "Norvox/TTS/Engines/MorvelleEngineAdapter.hpp"

#include "Norvox/TTS/Frontend/Common/G2PModel.hpp"
#include "Norvox/TTS/Morvelle/MorvelleManager.hpp"

namespace norvox {

// Without a choice by the caller, the manager gets CPU plus Neural Engine and the shared word
// model.
MorvelleEngineAdapter::MorvelleEngineAdapter(const TtsEngineOptions& options)
    : manager_(std::make_unique<MorvelleManager>(
          options.download.modelHub(), options.wordModel ? *options.wordModel : G2PModel::shared(),
          MorvelleVariant::int8, options.directory,
          options.computeUnits.value_or(platform::coreml::MLComputeUnits::cpuAndNeuralEngine))),
      options_(options) {}

MorvelleEngineAdapter::~MorvelleEngineAdapter() = default;

void MorvelleEngineAdapter::initialize() { manager_->initialize(options_.download.cancellation); }
bool MorvelleEngineAdapter::isAvailable() const { return manager_->isAvailable(); }
void MorvelleEngineAdapter::cleanup() { manager_->cleanup(); }

SynthesizedAudio MorvelleEngineAdapter::synthesize(std::string_view text, const SynthesisRequest& request) {
    // The manager returns bare samples, so its constant rate is added here. An unset seed becomes
    // 0, so such requests share one seed.
    return {manager_->synthesize(text, request.speed.value_or(MorvelleConstants::defaultSpeed),
                                 request.seed.value_or(0), options_.download.cancellation),
            static_cast<int>(MorvelleManager::sampleRate)};
}

} // namespace norvox
