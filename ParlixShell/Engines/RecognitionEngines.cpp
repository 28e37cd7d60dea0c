/*
 * Joins the two recognizers to the application: the Parakeet adapter's state reports are posted to
 * the main queue and become hints there, and a missing whisper model is fetched on another queue
 * that posts its progress and end back the same way. Both routes hold this object weakly. The
 * reporting fields stay on the main thread and need no lock, while the transcriber pointer, which
 * other threads ask for, has its own. Until connect() has run, hints go nowhere and the adapter
 * has no state callback from here.
 */
#include "ParlixShell/Engines/RecognitionEngines.hpp"

#include "ParlixShell/Dictation/DictationSettings.hpp"
#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Services/Settings.hpp"

#include <stdexcept>

namespace parlix {
namespace {

Transcriber::Log orApplicationLog(Transcriber::Log log) {
    if (log) return log;
    return [](std::string_view line) { parlix::say(line); };
}

constexpr double fetchHintSeconds = 3;    // s a fetch's progress or its end stays
constexpr double missingHintSeconds = 12; // s the missing model's notice stays

} // namespace

std::shared_ptr<RecognitionEngines> RecognitionEngines::create(Dependencies dependencies) {
    // Checked before construction, because the constructor dereferences the adapter to build
    // choice_.
    if (!dependencies.parakeet) throw std::invalid_argument("the recognition engines need the Parakeet adapter");
    return std::shared_ptr<RecognitionEngines>(new RecognitionEngines(std::move(dependencies)));
}

// choice_ is the last member declared and so the last initialised: it takes *parakeet_ and a copy
// of log_, which must exist by then. Its callbacks capture this, which is sound because choice_ is
// a member and goes with the object.
RecognitionEngines::RecognitionEngines(Dependencies dependencies)
    : settings_(dependencies.settings), i18n_(dependencies.i18n), parakeet_(std::move(dependencies.parakeet)),
      firstModel_(std::move(dependencies.firstModel)),
      mainQueue_(dependencies.mainQueue ? *dependencies.mainQueue : platform::dispatch::mainQueue()),
      whisper_(std::move(dependencies.whisper)), log_(orApplicationLog(std::move(dependencies.log))),
      fetchQueue_(dependencies.fetchQueue ? *dependencies.fetchQueue : platform::dispatch::globalQueue()),
      fetch_(std::move(dependencies.fetch)),
      choice_({.settings = dependencies.settings,
               .i18n = dependencies.i18n,
               .parakeet = *parakeet_,
               .transcriber = [this] { return transcriber(); },
               .translator = std::move(dependencies.translator),
               .flash = [this](const std::string& text, double seconds) { hint(text, seconds); },
               .log = log_}) {}

void RecognitionEngines::hint(const std::string& text, double seconds) const {
    if (reports_) reports_->engineHint(text, seconds);
}

void RecognitionEngines::connect(RecognizerReports* reports) {
    reports_ = reports;
    parakeet_->setLog(log_);
    // A strong pointer would form a cycle, since this object owns the adapter and the adapter
    // keeps the callback. The queue is captured by reference and must outlive the callback.
    std::weak_ptr<RecognitionEngines> weak = weak_from_this();
    parakeet_->setOnState([weak, &queue = mainQueue_](const ParakeetState& state) {
        queue.post([weak, state] {
            if (auto engines = weak.lock()) engines->parakeetChanged(state);
        });
    });
}

void RecognitionEngines::ensureParakeet() { parakeet_->ensure(); }

std::string RecognitionEngines::recognise(std::vector<float> samples, const RecognitionRequest& request) {
    return choice_.recognise(std::move(samples), request.language, request.englishOutput);
}

// A failure is compared with the last one shown, then either joins whisper's notice in one hint or
// goes on to choice_. Other states go to choice_ too, except the silent restart of a failed
// download.
void RecognitionEngines::parakeetChanged(const ParakeetState& state) {
    using Kind = ParakeetState::Kind;
    if (state.kind == Kind::failed) {
        if (shownParakeetFailure_ == state.reason) return;
        shownParakeetFailure_ = state.reason;
        // Whisper recognises in Parakeet's place now: a missing whisper file is what the user
        // must act on, so its notice leads (a fetch still running tells its own end).
        if (auto notice = missingModelNotice(); notice && !fetching_) {
            // Returns without telling choice_, so the failure does not produce a second hint on
            // top of the combined one.
            hint(withParakeetFailure(*notice), missingHintSeconds);
            return;
        }
    } else if (state.kind == Kind::ready) {
        // Forgetting the reason lets the same failure be shown again if it comes back after a
        // success.
        shownParakeetFailure_.reset();
    } else if (state.kind == Kind::downloading && state.percent == 0 && shownParakeetFailure_) {
        return; // a download tried again after a failure shows only the progress it makes
    }
    choice_.parakeetChanged(state);
    if (state.kind == ParakeetState::Kind::ready && reports_) reports_->modelArrived();
}

void RecognitionEngines::ensureWhisperModel() {
    if (fetching_) return;
    const auto current = transcriber();
    if (current->modelFile()) return;
    const auto name = current->modelName();
    // Set before the post and cleared in fetchEnded(), both on the main thread, so a second call
    // in between finds it set and starts nothing.
    fetching_ = true;
    log_("нет модели " + name + " — качаю в " + WhisperModelFetch::folder(fetch_).string());
    std::weak_ptr<RecognitionEngines> weak = weak_from_this();
    fetchQueue_.post([weak, name, options = fetch_, &main = mainQueue_] {
        // Carries a step from the fetch queue to the main queue; the step is dropped when the
        // engines are gone by then.
        auto report = [&main, weak](std::function<void(RecognitionEngines&)> step) {
            main.post([weak, step = std::move(step)] {
                if (auto engines = weak.lock()) step(*engines);
            });
        };
        std::optional<std::string> failure;
        try {
            int shown = -1;
            WhisperModelFetch::fetch(name, options, [&](int percent) {
                // Hints come at multiples of ten, and a repeat of the last one is skipped: 10, 10,
                // 11, 20 gives two hints, at 10 and 20.
                if (percent % 10 != 0 || percent == shown) return;
                shown = percent;
                report([name, percent](RecognitionEngines& engines) {
                    engines.hint(
                        engines.i18n_.t("model.fetch.progress", {{"file", name}, {"pct", std::to_string(percent)}}),
                        fetchHintSeconds);
                });
            });
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // Posted after success and after a caught error alike, since only fetchEnded() clears
        // fetching_; it lands behind the progress steps already posted.
        report([name, failure](RecognitionEngines& engines) { engines.fetchEnded(name, failure); });
    });
}

void RecognitionEngines::fetchEnded(const std::string& name, const std::optional<std::string>& failure) {
    fetching_ = false;
    if (!failure) {
        log_("модель " + name + " скачана");
        hint(i18n_.t("model.fetch.done", {{"file", name}}), fetchHintSeconds);
        if (reports_) reports_->modelArrived();
        return;
    }
    log_("модель " + name + " не скачалась: " + loggable(*failure));
    log_("нет файла " + name + ": положи его в " + WhisperModelFetch::folder(fetch_).string() +
         " (скачать: " + WhisperModelFetch::sourceAddress(name, fetch_) + ")");
    hint(withParakeetFailure(WhisperModelFetch::missingNotice(i18n_, name, fetch_)), missingHintSeconds);
}

// The failure is added only while the adapter is still in the failed state and the settings still
// choose Parakeet; otherwise the notice comes back unchanged.
std::string RecognitionEngines::withParakeetFailure(const std::string& notice) const {
    const auto state = parakeet_->state();
    if (state.kind != ParakeetState::Kind::failed || !DictationSettings::read(settings_).usesParakeet()) return notice;
    return notice + " " + i18n_.t("parakeet.failed", {{"why", state.reason}});
}

std::optional<std::string> RecognitionEngines::failureCause() {
    auto notice = missingModelNotice();
    // The file is looked for first, so a running fetch matters only while the model cannot be
    // found.
    if (notice && fetching_) return i18n_.t("model.fetch.wait", {{"file", transcriber()->modelName()}});
    return notice;
}

std::optional<std::string> RecognitionEngines::missingModelNotice() {
    const auto current = transcriber();
    if (current->modelFile()) return std::nullopt;
    return WhisperModelFetch::missingNotice(i18n_, current->modelName(), fetch_);
}

std::shared_ptr<Transcriber> RecognitionEngines::transcriber() {
    // The lock covers the making as well, so two first callers get the same transcriber.
    std::lock_guard lock(transcriberLock_);
    if (!transcriber_) transcriber_ = firstTranscriber();
    return transcriber_;
}

std::shared_ptr<Transcriber> RecognitionEngines::firstTranscriber() const {
    const auto model = DictationSettings::read(settings_).model;
    // Any name outside the whisper list gets the shipped file.
    if (SettingsChoices::contains(SettingsChoices::whisperModelFiles(), model))
        return Transcriber::withModelName(model, log_, whisper_);
    return Transcriber::withModelURL(firstModel_, log_, whisper_);
}

void RecognitionEngines::useModel(const std::string& model) {
    if (model == DictationSettings::parakeetModel) {
        // The whisper transcriber is left as it is, ready to stand in.
        parakeet_->retry();
        return;
    }
    parakeet_->unload();
    transcriber()->unload();
    auto replacement = Transcriber::withModelName(model, log_, whisper_);
    // Taken only for the swap: transcriber() above locks the same non-recursive mutex and would
    // deadlock under it. Callers still holding the old pointer keep that transcriber alive.
    std::lock_guard lock(transcriberLock_);
    transcriber_ = std::move(replacement);
}

void RecognitionEngines::unloadParakeet() { parakeet_->unload(); }

void RecognitionEngines::unloadTranscriber() { transcriber()->unload(); }

} // namespace parlix
