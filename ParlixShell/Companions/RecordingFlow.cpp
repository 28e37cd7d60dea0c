/*
 * Carries a dictation from the trigger key to inserted text. A toggle asks the island's capture
 * for a decision; a start waits for microphone access, opens the recorder and feeds the level
 * meter, and a stop seals the samples as a draft before recognition runs on its own queue. The
 * result returns to the main queue, where it is written to the history and then inserted. The
 * capture phase and its ticket decide which late answers still count, and the alive_ token keeps
 * queued blocks from touching a destroyed flow. Each ending settles the capture, which also
 * schedules draft recovery.
 */
#include "ParlixShell/Companions/RecordingFlow.hpp"

#include "ParlixShell/Companions/CharacterCount.hpp"
#include "ParlixShell/Flow/DictationSettings.hpp"
#include "ParlixShell/Sealed/Drafts.hpp"
#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "ParlixShell/Services/Vault.hpp"
#include "ParlixShell/Shell/Island.hpp"
#include "ParlixShell/Shell/PageCall.hpp"
#include "platform/core/StringFormat.hpp"

namespace parlix {

// What recognition needs off the main queue. It is held through a shared pointer, so a running
// recognition keeps it even if the flow is destroyed meanwhile; the settings are only referenced
// and have to outlive it.
struct RecordingFlow::Engines {
    const Settings& settings;
    Recognise recognise;
    Translate translate;
    std::function<std::optional<std::string>()> failureCause;
    std::function<void(std::string_view)> log;
};

namespace {

using platform::audio::capture::AuthorizationStatus;

constexpr double samplesPerSecond = 16000;
constexpr double deniedHintSeconds = 6;
constexpr double troubleHintSeconds = 4;
constexpr double causeHintSeconds = 10; // s the cause of a failed dictation stays
constexpr double capHintSeconds = 6;
constexpr double openingHintSeconds = 2;
// The text shown for capSeconds; the two have to be changed together.
constexpr const char* capMinutes = "45";

// Drops the fraction instead of rounding: 48000.9 gives "48000".
std::string whole(double value) { return std::to_string(static_cast<std::int64_t>(value)); }

// The text in the target language when the target is neither none nor English (English
// comes from the recognizer itself).
std::string translated(const RecordingFlow::Engines& engines, const std::string& text, const std::string& target) {
    if (target.empty() || target == "en" || text.empty()) return text;
    auto outcome = engines.translate(text, target);
    // A failed translation is not an error for the caller: the untranslated text goes on, so the
    // dictation is still delivered.
    if (outcome.kind == TranslatorOutcome::Kind::unavailable) {
        engines.log("перевод → " + target + " не вышел: " + loggable(outcome.text));
        return text;
    }
    engines.log("перевод → " + target + ": " + characterCount(text) + " → " + characterCount(outcome.text) + " знаков");
    return outcome.text;
}

} // namespace

// engines_ is copied out of deps_, so deps_ has to be initialised first. Without a log function
// the lines go to parlix::say, qualified because the member say would hide it.
RecordingFlow::RecordingFlow(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      engines_(std::make_shared<const Engines>(Engines{
          .settings = deps_.settings,
          .recognise = deps_.recognise,
          .translate = deps_.translate,
          .failureCause = deps_.failureCause,
          .log = deps_.log ? deps_.log : [](std::string_view line) { parlix::say(line); },
      })) {}

RecordingFlow::~RecordingFlow() {
    // Released first, so that blocks still waiting in a queue find the token expired and do
    // nothing.
    alive_.reset();
    levelTimer_.reset();
}

// Wraps work for later: the token is tested when the block runs, not when it is made. The test and
// the call are separate steps, so the block has to run on the queue on which the flow is
// destroyed.
std::function<void()> RecordingFlow::weakly(std::function<void()> work) const {
    return [alive = std::weak_ptr<int>(alive_), work = std::move(work)] {
        if (alive.lock()) work();
    };
}

void RecordingFlow::say(const std::string& line) const { engines_->log(line); }

void RecordingFlow::triggerPressed() {
    auto& island = deps_.island;
    if (island.recorder().isOpen()) {
        // In hold mode only the release ends a recording, so a further press is ignored.
        if (DictationSettings::read(deps_.settings).recordMode == "hold") return;
        // This press stops the recording; its own release must then not be taken for the end of a
        // held press.
        pressStartedRecording_ = false;
        toggleRecording();
        return;
    }
    // Only a press that finds the capture idle counts as the start of a recording; in other phases
    // the time and the flags stay as they were.
    if (island.capture().phase() == CapturePhase::idle) {
        pressTime_ = now();
        pressStartedRecording_ = true;
        stopWhenStarted_ = false;
    }
    toggleRecording();
}

// Ends a held recording. In "toggle" mode a release does nothing and in "hold" mode it stops
// whatever the duration; in other modes a press shorter than shortClick leaves the recording
// running, while a longer one acts like hold.
void RecordingFlow::triggerReleased() {
    auto mode = DictationSettings::read(deps_.settings).recordMode;
    if (mode == "toggle" || !pressStartedRecording_) {
        pressStartedRecording_ = false;
        return;
    }
    if (mode != "hold" && now() - pressTime_ < shortClick) {
        pressStartedRecording_ = false;
        return;
    }
    auto& island = deps_.island;
    if (island.recorder().isOpen())
        toggleRecording();
    else if (island.capture().phase() == CapturePhase::arming)
        stopWhenStarted_ = true;
    pressStartedRecording_ = false;
}

void RecordingFlow::denied(const std::string& line) {
    deps_.island.flash(deps_.i18n.t("mic.denied"), deniedHintSeconds);
    say(line);
    deps_.opener.open(microphoneSettingsURL);
}

void RecordingFlow::toggleRecording(CaptureRoute route) {
    auto& capture = deps_.island.capture();
    // A known denial is handled before request(), so no order is placed that would have to be
    // settled again. It is tested only when idle, so a stop still gets through.
    if (capture.phase() == CapturePhase::idle &&
        deps_.microphone.authorizationStatus() == AuthorizationStatus::denied) {
        deps_.island.flash(deps_.i18n.t("mic.denied"), deniedHintSeconds);
        say("микрофон запрещён в системе — запись не заказываю");
        deps_.opener.open(microphoneSettingsURL);
        return;
    }
    // The capture decides what a toggle means now: finish the current recording, refuse, or start
    // under a new ticket.
    auto decision = capture.request(route);
    switch (decision.kind) {
    case StartDecision::Kind::stop: finishRecording(); return;
    case StartDecision::Kind::refuse:
        say("запись не начата — " + decision.reason);
        deps_.island.flash(deps_.i18n.t("dock.processing"));
        return;
    case StartDecision::Kind::start: break;
    }
    auto ticket = decision.ticket;
    // Wherever the access callback runs, the work is posted to the main queue, and the token is
    // tested there, next to its use. The ticket ties the answer to this order.
    deps_.microphone.requestAccess(
        [this, alive = std::weak_ptr<int>(alive_), ticket, &queue = deps_.mainQueue](bool granted) {
            queue.post([this, alive, ticket, granted] {
                if (alive.lock()) openMicrophone(ticket, granted);
            });
        });
}

void RecordingFlow::openMicrophone(std::uint64_t ticket, bool granted) {
    auto& island = deps_.island;
    if (!granted) {
        // Settles by ticket, so a late refusal does not end a newer order.
        settleCapture(ticket);
        denied("микрофон не разрешён — записывать нечем");
        return;
    }
    // The order may have been cancelled while the access question was open; starting now would
    // record without anybody having asked.
    if (!island.capture().armed(ticket)) {
        say("ответ микрофона опоздал — заказ уже снят, не начинаю");
        return;
    }
    auto& recorder = island.recorder();
    try {
        recorder.start(weakly([this] { captureLive(); }),
                       [this, alive = std::weak_ptr<int>(alive_)](RecorderTrouble trouble) {
                           if (alive.lock()) captureTrouble(trouble);
                       });
    } catch (const std::exception& error) {
        // The order has already been armed here, so the capture is settled without a ticket;
        // otherwise it would not return to idle for the next start.
        settleCapture(std::nullopt);
        island.pushState("idle");
        auto why = loggable(error.what());
        say("микрофон не открылся: " + why);
        island.flash(deps_.i18n.t("mic.failed", {{"why", error.what()}}), troubleHintSeconds);
        return;
    }
    island.place({island.measuredExpanded(), island.expandedHeight()});
    island.closeSheets();
    if (deps_.pauseMedia) deps_.pauseMedia();
    if (auto notice = recorder.lastNotice())
        island.flash(*notice, troubleHintSeconds);
    else
        island.flash(deps_.i18n.t("mic.opening"), openingHintSeconds);
    say("микрофон открывается: «" + loggable(recorder.deviceLabel()) + "» (" + whole(recorder.inputRate()) +
        " Гц), маршрут: диктовка");
}

// Runs when the recorder reports live sound. Only from here on does the page show a recording;
// until then it shows the opening hint or the recorder's notice.
void RecordingFlow::captureLive() {
    auto& island = deps_.island;
    // A cancelled or finished recording may still report in; the phase filters that out.
    if (island.capture().phase() != CapturePhase::recording) return;
    island.evaluate(PageCall::call("setHint", {"''"}));
    island.pushState("recording");
    island.pushTapeState();
    startLevelFeed();
    // Seconds turned into milliseconds: 0.25 is logged as 250, a missing value as 0.
    auto after = island.recorder().firstBufferAfter();
    say("запись пошла: диктовка — первый буфер за " + whole(after ? *after * 1000 : 0) + " мс");
    // The key was let go while the capture was still arming. The flag is cleared before the
    // toggle, so that it cannot stop the next recording too.
    if (stopWhenStarted_) {
        stopWhenStarted_ = false;
        say("кнопку отпустили раньше старта — останавливаю сразу");
        toggleRecording();
    }
}

void RecordingFlow::captureTrouble(RecorderTrouble trouble) {
    auto& island = deps_.island;
    auto& recorder = island.recorder();
    if (island.capture().phase() != CapturePhase::recording) return;
    // Sound already captured is worth keeping, so a route change with buffers seen ends like a
    // normal stop, with draft and recognition. The rest of the method is for recordings that yield
    // nothing: no draft is made and the samples are dropped.
    if (trouble == RecorderTrouble::routeChanged && recorder.buffersSeen() > 0) {
        say("маршрут звука сменился — завершаю запись с набранным");
        finishRecording();
        return;
    }
    stopLevelFeed();
    recorder.stop();
    settleCapture(std::nullopt);
    island.pushState("idle");
    island.pushTapeState();
    if (deps_.resumeMedia) deps_.resumeMedia();
    if (trouble == RecorderTrouble::routeChanged)
        say("маршрут звука сменился до первого буфера — запись не состоялась");
    else
        say("вход «" + loggable(recorder.deviceLabel()) + "» (" + whole(recorder.inputRate()) +
            " Гц) открылся, но буферы не пришли — запись не состоялась");
    island.flash(deps_.i18n.t("mic.silent"), troubleHintSeconds);
}

void RecordingFlow::startLevelFeed() {
    // Drops an earlier timer before the new one is made, so that two never feed the meter
    // together.
    levelTimer_.reset();
    levelTimer_ = std::make_unique<platform::dispatch::RepeatingTimer>(
        deps_.mainQueue, levelInterval, weakly([this] {
            auto& island = deps_.island;
            auto& recorder = island.recorder();
            if (!recorder.isOpen()) return;
            auto live = recorder.liveAt();
            // The cap counts from the first live sound, not from the key press; before that only
            // the level is sent.
            if (!live || now() - *live < capSeconds) {
                island.evaluate(PageCall::call("setLevel", {PageCall::shortest(recorder.level())}));
                return;
            }
            say(std::string("предел записи ") + capMinutes + " мин — останавливаю и отправляю в расшифровку");
            island.flash(deps_.i18n.t("record.cap", {{"minutes", capMinutes}}), capHintSeconds);
            // This also drops the timer, so the cap acts once per recording.
            finishRecording();
        }));
}

void RecordingFlow::stopLevelFeed() {
    // The meter would otherwise stay at the last level sent.
    levelTimer_.reset();
    deps_.island.evaluate(PageCall::call("setLevel", {"0"}));
}

// Ends the recording and hands it on. The draft is sealed before recognition is queued, because
// the samples are moved away there and the sound should survive a recognition that fails or never
// finishes.
void RecordingFlow::finishRecording() {
    auto& island = deps_.island;
    stopLevelFeed();
    auto samples = island.recorder().stop();
    if (deps_.resumeMedia) deps_.resumeMedia();
    island.pushState("idle");
    island.capture().stopping();
    island.pushTapeState();

    bool silent = Recorder::isSilence(samples);
    // 40000 samples are 2.5 s.
    double seconds = static_cast<double>(samples.size()) / samplesPerSecond;
    auto chosen = DictationSettings::read(deps_.settings);
    auto seal = [&] { return deps_.drafts.write(samples, seconds, chosen.language, chosen.translating()); };
    if (silent) {
        // Silence is not recognised but is still kept as a draft, since the silence test may
        // misjudge quiet speech; an empty recording leaves nothing to seal.
        auto draft = samples.empty() ? std::nullopt : seal();
        say("запись " + platform::formatted("%.1f", seconds) + " с — тишина");
        settleCapture(std::nullopt);
        // Very short silent recordings end without a hint.
        if (seconds >= minimumHintSeconds)
            island.flash(deps_.i18n.t(draft ? "silence.kept" : "silence.lost"), troubleHintSeconds);
        return;
    }
    auto draft = seal();
    // A draft that could not be written costs only the safety copy: recognition goes on with the
    // samples in memory.
    if (!draft) island.flash(deps_.i18n.t("draft.lost"), troubleHintSeconds);
    island.capture().beginTranscribing();
    island.pushState("processing");
    startRecognition(std::move(samples), seconds, draft, std::move(chosen));

    auto waiting = deps_.drafts.store().entries().size();
    if (waiting > 0) say("черновиков ждёт разбора: " + std::to_string(waiting));
    if (auto orphans = deps_.vault.orphanCount(); orphans > 0)
        say("открытых звуковых файлов прежнего формата: " + std::to_string(orphans) +
            " — их текст уже в журнале, но сами они не зашифрованы");
}

// Recognises on the recognition queue and reports back on the main queue. Off the main queue the
// block uses its own captures (samples, settings, engines) and not the flow's members; `this` is
// touched only after the token has been tested on the main queue.
void RecordingFlow::startRecognition(std::vector<float> samples, double seconds, std::optional<platform::Uuid> draft,
                                     DictationSettings chosen) {
    deps_.recognitionQueue.post([this, alive = std::weak_ptr<int>(alive_), engines = engines_, &main = deps_.mainQueue,
                                 samples = std::move(samples), seconds, draft, chosen = std::move(chosen)]() mutable {
        if (!alive.lock()) return; // the draft stays for the next start
        std::string raw;
        try {
            // English output is asked of the recogniser itself; another target language is handled
            // by translated() below.
            raw = engines->recognise(std::move(samples), chosen.recognitionLanguage(), chosen.translateTo == "en");
        } catch (const std::exception& error) {
            // Asked right after the failure and on the same queue, before a later recognition
            // could replace the cause.
            auto cause = engines->failureCause ? engines->failureCause() : std::nullopt;
            main.post([this, alive, description = std::string(error.what()), cause = std::move(cause)] {
                if (alive.lock()) recognitionFailed(description, cause);
            });
            return;
        }
        auto text = translated(*engines, raw, chosen.translateTo);
        main.post([this, alive, text = std::move(text), raw = std::move(raw), seconds, draft,
                   translating = chosen.translating()] {
            if (alive.lock()) deliver(text, raw, seconds, draft, translating);
        });
    });
}

// Reads the target language at the time of the call, whereas a live dictation uses the settings
// taken when its recording ended.
std::string RecordingFlow::applyTranslation(const std::string& text) const {
    return translated(*engines_, text, DictationSettings::read(engines_->settings).translateTo);
}

// Final step of a recognised dictation. The draft is removed in two cases only: the text is in the
// history, or the focus is in a secure field, where nothing may be kept. An empty result or a
// failed history write leaves it in place.
void RecordingFlow::deliver(const std::string& text, const std::string& raw, double seconds,
                            const std::optional<platform::Uuid>& draft, bool translating) {
    auto& island = deps_.island;
    auto& inserter = island.inserter();
    island.pushState("idle");
    auto dropDraft = [&] {
        if (draft) deps_.drafts.store().remove(*draft);
    };
    if (text.empty()) {
        say("модель ничего не услышала — черновик оставлен");
        island.flash(deps_.i18n.t("heard.nothing"), troubleHintSeconds);
    } else if (inserter.isSecureField()) {
        dropDraft();
        say("поле пароля — ничего не сохранено и не вставлено (" + characterCount(text) + " знаков)");
        island.evaluate(PageCall::call("setHint", {PageCall::quoted(deps_.i18n.t("secure.field"))}));
    } else {
        bool trusted = deps_.accessibility.isProcessTrusted();
        HistoryRecord record;
        // The record takes over the draft's id, so both name the same recording.
        if (draft) record.id = *draft;
        record.text = text;
        // The recogniser's own text is stored only when translation changed it.
        record.raw = raw == text ? std::string() : raw;
        record.seconds = seconds;
        record.app = trusted ? deps_.accessibility.frontApplicationName().value_or("") : std::string();
        record.at = deps_.mainQueue.clock().now();
        record.origin = translating ? HistoryRecord::Origin::translation : HistoryRecord::Origin::dictation;
        record.status = trusted ? HistoryRecord::Status::saved : HistoryRecord::Status::pending;
        // Written before the insertion, so the text is already on record if inserting does not
        // succeed.
        auto stored = deps_.history.append(record);
        // Without accessibility trust the text cannot be inserted, so the clipboard carries it and
        // the record stays pending.
        if (!trusted) inserter.copyToClipboard(text);
        if (!stored)
            say("журнал не записан — звук оставлен в буфере");
        else
            dropDraft();
        if (trusted) {
            auto result = inserter.insert(text);
            say("Вставка: " + result);
            say("Вставлено знаков: " + characterCount(text));
        } else {
            say("нет «Универсального доступа» — текст в буфере обмена, вставь сам (" + characterCount(text) +
                " знаков)");
            island.evaluate(PageCall::call("setHint", {PageCall::quoted(deps_.i18n.t("insert.clipboard"))}));
            if (deps_.offerAccessibility) deps_.offerAccessibility();
        }
    }
    // Settled last, so the capture does not become idle before the draft's fate is decided.
    settleCapture(std::nullopt);
}

void RecordingFlow::recognitionFailed(const std::string& description, const std::optional<std::string>& cause) {
    deps_.island.pushState("idle");
    say("распознать не вышло: " + loggable(description));
    settleCapture(std::nullopt);
    deps_.island.flash(deps_.i18n.t("decode.failed"), troubleHintSeconds);
    // The cause follows once the failure has been read, so that it is what stays on screen.
    if (cause) {
        // With the 4 s failure hint the cause appears after 4 s and stays for 10 s.
        deps_.mainQueue.postAfter(troubleHintSeconds,
                                  weakly([this, cause = *cause] { deps_.island.flash(cause, causeHintSeconds); }));
    }
}

// Returns the capture to rest and plans draft recovery. Without a ticket it settles whatever is
// under way; with one, the follow-up runs only if that ticket was the pending order and still
// arming.
void RecordingFlow::settleCapture(std::optional<std::uint64_t> ticket) {
    auto& capture = deps_.island.capture();
    if (!ticket) {
        capture.settle();
    } else {
        // Both facts are read before settle(), which can change them.
        bool wasArming = capture.phase() == CapturePhase::arming;
        bool mine = capture.pending() && capture.pending()->ticket == *ticket;
        capture.settle(*ticket);
        if (!mine || !wasArming) return;
    }
    stopWhenStarted_ = false;
    // The phase is tested again after the delay, because a new recording may have begun, and
    // recovery should not compete with it.
    deps_.mainQueue.postAfter(recoveryDelay, weakly([this] {
                                  if (deps_.island.capture().phase() == CapturePhase::idle && deps_.recoverDrafts)
                                      deps_.recoverDrafts();
                              }));
}

// Drops a recording without a draft or recognition: the samples returned by stop() are ignored.
// While the order is still arming the recorder is not open, and settling alone withdraws it, so a
// late microphone answer finds it no longer armed.
void RecordingFlow::cancelRecording() {
    auto& island = deps_.island;
    if (island.capture().phase() == CapturePhase::transcribing) {
        say("отмена во время распознавания пока не работает — п. 13");
        island.flash(deps_.i18n.t("dock.processing"));
        return;
    }
    if (island.recorder().isOpen()) {
        stopLevelFeed();
        island.recorder().stop();
        say("запись отменена");
    }
    if (deps_.resumeMedia) deps_.resumeMedia();
    settleCapture(std::nullopt);
    island.pushState("idle");
    island.pushTapeState();
}

} // namespace parlix
