/*
 * Owns one manager for the adapter's whole life and passes the TtsEngine calls to it. The
 * constructor stores the cancellation token, and initialize() hands that token to the manager's
 * load.
 */
#include "Norvox/TTS/Engines/PocketTtsEngineAdapter.hpp"

#include "Norvox/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsManager.hpp"

namespace norvox {

// Voice, language, precision and placement are fixed here; the models directory and the hub come
// from the options.
PocketTtsEngineAdapter::PocketTtsEngineAdapter(const TtsEngineOptions& options)
    : manager_(std::make_unique<PocketTtsManager>(std::string(PocketTtsConstants::defaultVoice),
                                                  PocketTtsLanguage::english, options.directory,
                                                  PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu,
                                                  PocketTtsComputeUnits::defaults(), options.download.modelHub())),
      cancellation_(options.download.cancellation) {}

PocketTtsEngineAdapter::~PocketTtsEngineAdapter() = default;

void PocketTtsEngineAdapter::initialize() { manager_->initialize(cancellation_); }
bool PocketTtsEngineAdapter::isAvailable() const { return manager_->isAvailable(); }
void PocketTtsEngineAdapter::cleanup() { manager_->cleanup(); }

SynthesizedAudio PocketTtsEngineAdapter::synthesize(std::string_view text, const SynthesisRequest& request) {
    // The voice is passed on whether set or not, and only the samples of the detailed result are
    // kept.
    return {manager_->synthesizeDetailed(text, request.voice).samples, PocketTtsConstants::audioSampleRate};
}

} // namespace norvox
