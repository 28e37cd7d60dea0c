/*
 * Wraps a manager whose synthesis needs a voice style besides the text. Each synthesize() call
 * resolves the request's voice, loads that style with the stored options, and then runs the
 * manager with the request's language and speed or their defaults.
 */
#include "Norvox/TTS/Engines/Supertonic3EngineAdapter.hpp"

#include "Norvox/TTS/Engines/ManagerOptions.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"

#include <stdexcept>
#include <string>

namespace norvox {
namespace {

Supertonic3Voice voiceOf(const SynthesisRequest& request) {
    if (!request.voice) return defaultSupertonic3Voice;
    if (const auto voice = supertonic3VoiceFromRawValue(*request.voice)) return *voice;
    // An unknown name is an error and does not fall back to the default voice, which is for an
    // unset voice only.
    throw std::invalid_argument("No Supertonic-3 voice " + *request.voice);
}

} // namespace

Supertonic3EngineAdapter::Supertonic3EngineAdapter(const TtsEngineOptions& options)
    : manager_(std::make_unique<Supertonic3Manager>(managerOptions<Supertonic3Manager::Options>(options))),
      options_(options) {}

Supertonic3EngineAdapter::~Supertonic3EngineAdapter() = default;

void Supertonic3EngineAdapter::initialize() { manager_->initialize(); }
bool Supertonic3EngineAdapter::isAvailable() const { return manager_->isAvailable(); }
void Supertonic3EngineAdapter::cleanup() { manager_->cleanup(); }

SynthesizedAudio Supertonic3EngineAdapter::synthesize(std::string_view text, const SynthesisRequest& request) {
    // voiceOf runs first, so an unknown voice throws before any style is loaded. This call is why
    // the adapter keeps its options.
    const auto style =
        Supertonic3ResourceDownloader::loadVoiceStyle(voiceOf(request), options_.directory, options_.download);
    auto result =
        manager_->synthesize(text, request.language.value_or("en"), style, Supertonic3Constants::defaultTotalSteps,
                             request.speed.value_or(Supertonic3Constants::defaultSpeed));
    return {std::move(result.samples), static_cast<int>(Supertonic3Constants::sampleRate)};
}

} // namespace norvox
