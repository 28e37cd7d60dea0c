/*
 * Builds its manager from the shared engine options and forwards the TtsEngine calls to it.
 * Synthesis also needs a reference recording from the request, which is obtained before the
 * manager runs.
 */
#include "Norvox/TTS/Engines/StyleTTS2EngineAdapter.hpp"

#include "Norvox/TTS/Engines/ManagerOptions.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Manager.hpp"

namespace norvox {

StyleTTS2EngineAdapter::StyleTTS2EngineAdapter(const TtsEngineOptions& options)
    : manager_(std::make_unique<StyleTTS2Manager>(managerOptions<StyleTTS2Manager::Options>(options))) {}

StyleTTS2EngineAdapter::~StyleTTS2EngineAdapter() = default;

void StyleTTS2EngineAdapter::initialize() { manager_->initialize(); }
bool StyleTTS2EngineAdapter::isAvailable() const { return manager_->isAvailable(); }
void StyleTTS2EngineAdapter::cleanup() { manager_->cleanup(); }

SynthesizedAudio StyleTTS2EngineAdapter::synthesize(std::string_view text, const SynthesisRequest& request) {
    const auto& reference = requiredField(request.referenceAudio, "a reference recording");
    // The two float arguments are constants, so a request cannot change them. Without a seed, each
    // request passes 0.
    return {manager_->synthesize(text, reference, 0.3f, 0.7f, request.seed.value_or(0)),
            static_cast<int>(StyleTTS2Constants::sampleRate)};
}

} // namespace norvox
