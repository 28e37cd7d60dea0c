#include "ParlixShell/Engines/RecognitionEngines.hpp"

#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Services/Settings.hpp"

#include <stdexcept>

namespace parlix {
namespace {

Transcriber::Log orApplicationLog(Transcriber::Log log) {
    if (log) return log;
    return [](std::string_view line) { parlix::say(line); };
}

} // namespace

std::shared_ptr<RecognitionEngines> RecognitionEngines::create(Dependencies dependencies) {
    if (!dependencies.parakeet) throw std::invalid_argument("the recognition engines need the Parakeet adapter");
    return std::shared_ptr<RecognitionEngines>(new RecognitionEngines(std::move(dependencies)));
}

RecognitionEngines::RecognitionEngines(Dependencies dependencies)
    : settings_(dependencies.settings), parakeet_(std::move(dependencies.parakeet)),
      firstModel_(std::move(dependencies.firstModel)),
      mainQueue_(dependencies.mainQueue ? *dependencies.mainQueue : platform::dispatch::mainQueue()),
      whisper_(std::move(dependencies.whisper)), log_(orApplicationLog(std::move(dependencies.log))),
      choice_({.settings = dependencies.settings,
               .i18n = dependencies.i18n,
               .parakeet = *parakeet_,
               .transcriber = [this] { return transcriber(); },
               .translate = std::move(dependencies.translate),
               .flash =
                   [this](const std::string& text, double seconds) {
                       if (flash_) flash_(text, seconds);
                   },
               .log = log_}) {}

void RecognitionEngines::setFlash(EngineChoice::Flash flash) { flash_ = std::move(flash); }

void RecognitionEngines::connectParakeet() {
    parakeet_->setLog(log_);
    std::weak_ptr<RecognitionEngines> weak = weak_from_this();
    parakeet_->setOnState([weak, &queue = mainQueue_](const ParakeetState& state) {
        queue.post([weak, state] {
            if (auto engines = weak.lock()) engines->parakeetChanged(state);
        });
    });
}

void RecognitionEngines::ensureParakeet() { parakeet_->ensure(); }

std::string RecognitionEngines::recognise(std::vector<float> samples, const std::optional<std::string>& language,
                                          bool translate) {
    return choice_.recognise(std::move(samples), language, translate);
}

void RecognitionEngines::parakeetChanged(const ParakeetState& state) { choice_.parakeetChanged(state); }

std::shared_ptr<Transcriber> RecognitionEngines::transcriber() {
    std::lock_guard lock(transcriberLock_);
    if (!transcriber_) transcriber_ = firstTranscriber();
    return transcriber_;
}

std::shared_ptr<Transcriber> RecognitionEngines::firstTranscriber() const {
    const auto model = settings_.string("model", SettingsChoices::defaultModel);
    if (SettingsChoices::contains(SettingsChoices::whisperModelFiles(), model))
        return Transcriber::withModelName(model, log_, whisper_);
    return Transcriber::withModelURL(firstModel_, {}, whisper_);
}

void RecognitionEngines::useModel(const std::string& model) {
    if (model == "parakeet") {
        parakeet_->ensure();
        return;
    }
    parakeet_->unload();
    transcriber()->unload();
    auto replacement = Transcriber::withModelName(model, log_, whisper_);
    std::lock_guard lock(transcriberLock_);
    transcriber_ = std::move(replacement);
}

void RecognitionEngines::unloadParakeet() { parakeet_->unload(); }

void RecognitionEngines::unloadTranscriber() { transcriber()->unload(); }

} // namespace parlix
