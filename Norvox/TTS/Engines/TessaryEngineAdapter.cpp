/*
 * Builds its manager from the shared engine options and forwards the TtsEngine calls to it,
 * attaching the manager's sample rate to the samples it returns.
 */
#include "Norvox/TTS/Engines/TessaryEngineAdapter.hpp"

#include "Norvox/TTS/Engines/ManagerOptions.hpp"
#include "Norvox/TTS/Tessary/TessaryManager.hpp"

namespace norvox {

TessaryEngineAdapter::TessaryEngineAdapter(const TtsEngineOptions& options)
    : manager_(std::make_unique<TessaryManager>(managerOptions<TessaryManager::Options>(options))) {}

TessaryEngineAdapter::~TessaryEngineAdapter() = default;

void TessaryEngineAdapter::initialize() { manager_->initialize(); }
bool TessaryEngineAdapter::isAvailable() const { return manager_->isAvailable(); }
void TessaryEngineAdapter::cleanup() { manager_->cleanup(); }

SynthesizedAudio TessaryEngineAdapter::synthesize(std::string_view text, const SynthesisRequest& request) {
    // Without a seed, 0 is passed, so such requests share one seed.
    return {manager_->synthesize(text, request.seed.value_or(0)), static_cast<int>(TessaryManager::sampleRate)};
}

} // namespace norvox
