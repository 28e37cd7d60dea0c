/*
 * Passes recognised text to the translator and returns the translation, or the unchanged input
 * when none is available.
 */
#include "ParlixShell/Dictation/TargetTranslation.hpp"

#include "ParlixShell/Dictation/CharacterCount.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Translation/TextTranslator.hpp"

namespace parlix {

TargetTranslation::TargetTranslation(std::shared_ptr<TextTranslator> translator,
                                     std::function<void(std::string_view)> log)
    : translator_(std::move(translator)), log_(std::move(log)) {}

std::string TargetTranslation::translated(const std::string& text, const std::string& target) const {
    // These cases return before the translator is asked, so they leave no log line either.
    if (target.empty() || target == "en" || text.empty()) return text;
    auto outcome = translator_->translate(text, target);
    // In this case the outcome's text is the reason, which is logged and must not be returned as a
    // translation.
    if (outcome.kind == TranslatorOutcome::Kind::unavailable) {
        log_("перевод → " + target + " не вышел: " + loggable(outcome.text));
        return text;
    }
    log_("перевод → " + target + ": " + characterCount(text) + " → " + characterCount(outcome.text) + " знаков");
    return outcome.text;
}

} // namespace parlix
