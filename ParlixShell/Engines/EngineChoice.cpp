/*
 * Sends a recording to Parakeet or whisper and turns Parakeet's state changes into hints.
 * recognise() reads the setting on every call, so a change applies from the next recording, and
 * any Parakeet state but ready leads to withWhisper(). Only Parakeet's text goes through
 * toEnglish(), because the transcriber receives the translate flag itself.
 */
#include "ParlixShell/Engines/EngineChoice.hpp"

#include "ParlixShell/Dictation/DictationSettings.hpp"
#include "ParlixShell/Engines/RecognitionLanguage.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "platform/core/Unicode.hpp"

namespace parlix {

EngineChoice::EngineChoice(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
    if (!dependencies_.log) dependencies_.log = [](std::string_view line) { parlix::say(line); };
}

std::string EngineChoice::recognise(std::vector<float> samples, const std::optional<std::string>& language,
                                    bool translate) const {
    const auto code = acceptedRecognitionLanguage(language);
    if (!DictationSettings::read(dependencies_.settings).usesParakeet())
        return withWhisper(std::move(samples), code, translate);

    auto& parakeet = dependencies_.parakeet;
    const auto state = parakeet.state();
    if (state != ParakeetState::ready()) {
        say("parakeet не готов (" + loggable(Parakeet::describe(state)) + ") — распознаёт whisper");
        // ensure() posts the download or load to a queue and returns, so whisper need not wait for
        // it. Repeated calls are harmless: while that work runs, start() returns early, and after
        // a failed load it only logs.
        parakeet.ensure();
        return withWhisper(std::move(samples), code, translate);
    }
    // An error thrown here reaches the caller; whisper is not tried after it.
    auto text = parakeet.transcribe(samples, code);
    if (translate && !text.empty()) return toEnglish(text);
    return text;
}

void EngineChoice::parakeetChanged(const ParakeetState& state) const {
    if (!dependencies_.flash) return;
    switch (state.kind) {
    case ParakeetState::Kind::downloading:
        // 30 shows a hint, 37 does not. Parakeet skips unchanged states, so one percent is not
        // shown repeatedly.
        if (state.percent % 10 == 0) {
            dependencies_.flash(dependencies_.i18n.t("parakeet.progress", {{"pct", std::to_string(state.percent)}}),
                                progressSeconds);
        }
        return;
    case ParakeetState::Kind::failed:
        dependencies_.flash(dependencies_.i18n.t("parakeet.failed", {{"why", state.reason}}), failedSeconds);
        return;
    case ParakeetState::Kind::ready: dependencies_.flash(dependencies_.i18n.t("parakeet.ready"), readySeconds); return;
    case ParakeetState::Kind::missing:
    case ParakeetState::Kind::installed:
    case ParakeetState::Kind::loading: return;
    }
}

std::string EngineChoice::withWhisper(std::vector<float> samples, const std::optional<std::string>& language,
                                      bool translate) const {
    // The local shared_ptr keeps this transcriber alive until the call returns, even if the
    // delegate replaces its own meanwhile.
    auto transcriber = dependencies_.transcriber();
    return transcriber->transcribe(std::move(samples), language, translate);
}

std::string EngineChoice::toEnglish(const std::string& text) const {
    const auto outcome = dependencies_.translator->translate(text, "en");
    if (outcome.kind == TranslatorOutcome::Kind::done) {
        say("перевод → en: " + std::to_string(platform::unicode::graphemeCount(text)) + " → " +
            std::to_string(platform::unicode::graphemeCount(outcome.text)) + " знаков");
        return outcome.text;
    }
    // For any other outcome, text holds what goes into the log, and the caller gets the
    // untranslated words.
    say("перевод → en не вышел: " + loggable(outcome.text) + " — отдаю как сказано");
    return text;
}

void EngineChoice::say(const std::string& line) const { dependencies_.log(line); }

} // namespace parlix
