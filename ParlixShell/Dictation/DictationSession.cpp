#include "ParlixShell/Dictation/DictationSession.hpp"

#include "ParlixShell/Dictation/CaptureSession.hpp"
#include "ParlixShell/Dictation/CharacterCount.hpp"
#include "ParlixShell/Dictation/DictationView.hpp"
#include "ParlixShell/Dictation/Inserter.hpp"
#include "ParlixShell/Dictation/Recognizer.hpp"
#include "ParlixShell/Dictation/Recorder.hpp"
#include "ParlixShell/Dictation/TargetTranslation.hpp"
#include "ParlixShell/Media/MediaPause.hpp"
#include "ParlixShell/Sealed/Drafts.hpp"
#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "ParlixShell/Services/Vault.hpp"
#include "platform/core/DecimalText.hpp"

#include <algorithm>

namespace parlix {

struct DictationSession::Engines {
    std::shared_ptr<Recognizer> recognizer;
    std::shared_ptr<const TargetTranslation> translation;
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
constexpr const char* capMinutes = "45";

std::string whole(double value) { return std::to_string(static_cast<std::int64_t>(value)); }

std::function<void(std::string_view)> orApplicationLog(std::function<void(std::string_view)> log) {
    if (log) return log;
    return [](std::string_view line) { parlix::say(line); };
}

} // namespace

DictationSession::DictationSession(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      engines_(std::make_shared<const Engines>(Engines{
          .recognizer = deps_.recognizer,
          .translation = std::make_shared<const TargetTranslation>(deps_.translator, orApplicationLog(deps_.log)),
          .log = orApplicationLog(deps_.log),
      })),
      recovery_({.drafts = deps_.drafts,
                 .history = deps_.history,
                 .i18n = deps_.i18n,
                 .settings = deps_.settings,
                 .mainQueue = deps_.mainQueue,
                 .workQueue = deps_.recoveryQueue,
                 .capture = deps_.capture,
                 .view = deps_.view,
                 .recognizer = deps_.recognizer,
                 .translation = engines_->translation,
                 .log = engines_->log}) {}

DictationSession::~DictationSession() {
    alive_.reset();
    levelTimer_.reset();
}

std::function<void()> DictationSession::weakly(std::function<void()> work) const {
    return [alive = std::weak_ptr<int>(alive_), work = std::move(work)] {
        if (alive.lock()) work();
    };
}

void DictationSession::say(const std::string& line) const { engines_->log(line); }

void DictationSession::pauseMedia() const {
    if (deps_.media) deps_.media->pauseForRecording();
}

void DictationSession::resumeMedia() const {
    if (deps_.media) deps_.media->resumeAfterRecording();
}

void DictationSession::triggerPressed() {
    if (deps_.recorder.isOpen()) {
        if (DictationSettings::read(deps_.settings).recordMode == "hold") return;
        pressStartedRecording_ = false;
        toggleRecording();
        return;
    }
    if (deps_.capture.phase() == CapturePhase::idle) {
        pressTime_ = now();
        pressStartedRecording_ = true;
        stopWhenStarted_ = false;
    }
    toggleRecording();
}

void DictationSession::triggerReleased() {
    auto mode = DictationSettings::read(deps_.settings).recordMode;
    if (mode == "toggle" || !pressStartedRecording_) {
        pressStartedRecording_ = false;
        return;
    }
    if (mode != "hold" && now() - pressTime_ < shortClick) {
        pressStartedRecording_ = false;
        return;
    }
    if (deps_.recorder.isOpen())
        toggleRecording();
    else if (deps_.capture.phase() == CapturePhase::arming)
        stopWhenStarted_ = true;
    pressStartedRecording_ = false;
}

void DictationSession::denied(const std::string& line) {
    deps_.view.flash(deps_.i18n.t("mic.denied"), deniedHintSeconds);
    say(line);
    deps_.opener.open(microphoneSettingsURL);
}

void DictationSession::toggleRecording(CaptureRoute route) {
    auto& capture = deps_.capture;
    if (capture.phase() == CapturePhase::idle &&
        deps_.microphone.authorizationStatus() == AuthorizationStatus::denied) {
        denied("микрофон запрещён в системе — запись не заказываю");
        return;
    }
    auto decision = capture.request(route);
    switch (decision.kind) {
    case StartDecision::Kind::stop: finishRecording(); return;
    case StartDecision::Kind::refuse:
        say("запись не начата — " + decision.reason);
        deps_.view.flash(deps_.i18n.t("dock.processing"));
        return;
    case StartDecision::Kind::start: break;
    }
    auto ticket = decision.ticket;
    deps_.microphone.requestAccess(
        [this, alive = std::weak_ptr<int>(alive_), ticket, &queue = deps_.mainQueue](bool granted) {
            queue.post([this, alive, ticket, granted] {
                if (alive.lock()) openMicrophone(ticket, granted);
            });
        });
}

std::optional<CommandRefusal> DictationSession::commandToggle() {
    auto phase = deps_.capture.phase();
    toggleRecording();
    if (phase == CapturePhase::stopping || phase == CapturePhase::transcribing) return CommandRefusal::recognising;
    if (phase == CapturePhase::arming) return CommandRefusal::opening;
    return std::nullopt;
}

std::optional<CommandRefusal> DictationSession::startRecording() {
    switch (deps_.capture.phase()) {
    case CapturePhase::idle: toggleRecording(); return std::nullopt;
    case CapturePhase::arming:
    case CapturePhase::recording: return CommandRefusal::recording;
    case CapturePhase::stopping:
    case CapturePhase::transcribing: toggleRecording(); return CommandRefusal::recognising; // refused as a press is
    }
    return CommandRefusal::recording;
}

std::optional<CommandRefusal> DictationSession::stopRecording() {
    switch (deps_.capture.phase()) {
    case CapturePhase::recording: toggleRecording(); return std::nullopt;
    case CapturePhase::arming: stopWhenStarted_ = true; return std::nullopt;
    case CapturePhase::idle: say("остановить нечего — запись не идёт"); return CommandRefusal::notRecording;
    case CapturePhase::stopping:
    case CapturePhase::transcribing: break;
    }
    say("остановить нечего — идёт распознавание прошлой записи");
    deps_.view.flash(deps_.i18n.t("dock.processing"));
    return CommandRefusal::recognising;
}

void DictationSession::openMicrophone(std::uint64_t ticket, bool granted) {
    if (!granted) {
        settleCapture(ticket);
        denied("микрофон не разрешён — записывать нечем");
        return;
    }
    if (!deps_.capture.armed(ticket)) {
        say("ответ микрофона опоздал — заказ уже снят, не начинаю");
        return;
    }
    auto& recorder = deps_.recorder;
    try {
        recorder.start(weakly([this] { captureLive(); }),
                       [this, alive = std::weak_ptr<int>(alive_)](RecorderTrouble trouble) {
                           if (alive.lock()) captureTrouble(trouble);
                       });
    } catch (const std::exception& error) {
        settleCapture(std::nullopt);
        deps_.view.showState("idle");
        auto why = loggable(error.what());
        say("микрофон не открылся: " + why);
        deps_.view.flash(deps_.i18n.t("mic.failed", {{"why", error.what()}}), troubleHintSeconds);
        return;
    }
    deps_.view.openForRecording();
    pauseMedia();
    if (auto notice = recorder.lastNotice())
        deps_.view.flash(*notice, troubleHintSeconds);
    else
        deps_.view.flash(deps_.i18n.t("mic.opening"), openingHintSeconds);
    say("микрофон открывается: «" + loggable(recorder.deviceLabel()) + "» (" + whole(recorder.inputRate()) +
        " Гц), маршрут: диктовка");
}

void DictationSession::captureLive() {
    if (deps_.capture.phase() != CapturePhase::recording) return;
    deps_.view.clearHint();
    deps_.view.showState("recording");
    deps_.view.showTape();
    startLevelFeed();
    auto after = deps_.recorder.firstBufferAfter();
    say("запись пошла: диктовка — первый буфер за " + whole(after ? *after * 1000 : 0) + " мс");
    if (stopWhenStarted_) {
        stopWhenStarted_ = false;
        say("кнопку отпустили раньше старта — останавливаю сразу");
        toggleRecording();
    }
}

void DictationSession::captureTrouble(RecorderTrouble trouble) {
    auto& recorder = deps_.recorder;
    if (deps_.capture.phase() != CapturePhase::recording) return;
    if (trouble == RecorderTrouble::routeChanged && recorder.buffersSeen() > 0) {
        say("маршрут звука сменился — завершаю запись с набранным");
        finishRecording();
        return;
    }
    stopLevelFeed();
    recorder.stop();
    settleCapture(std::nullopt);
    deps_.view.showState("idle");
    deps_.view.showTape();
    resumeMedia();
    if (trouble == RecorderTrouble::routeChanged)
        say("маршрут звука сменился до первого буфера — запись не состоялась");
    else
        say("вход «" + loggable(recorder.deviceLabel()) + "» (" + whole(recorder.inputRate()) +
            " Гц) открылся, но буферы не пришли — запись не состоялась");
    deps_.view.flash(deps_.i18n.t("mic.silent"), troubleHintSeconds);
}

void DictationSession::startLevelFeed() {
    levelTimer_.reset();
    levelTimer_ = std::make_unique<platform::dispatch::RepeatingTimer>(
        deps_.mainQueue, levelInterval, weakly([this] {
            auto& recorder = deps_.recorder;
            if (!recorder.isOpen()) return;
            auto live = recorder.liveAt();
            if (!live || now() - *live < capSeconds) {
                deps_.view.showLevel(recorder.level());
                return;
            }
            say(std::string("предел записи ") + capMinutes + " мин — останавливаю и отправляю в расшифровку");
            deps_.view.flash(deps_.i18n.t("record.cap", {{"minutes", capMinutes}}), capHintSeconds);
            finishRecording();
        }));
}

void DictationSession::stopLevelFeed() {
    levelTimer_.reset();
    deps_.view.showLevel(0);
}

void DictationSession::finishRecording() {
    stopLevelFeed();
    auto samples = deps_.recorder.stop();
    resumeMedia();
    deps_.view.showState("idle");
    deps_.capture.stopping();
    deps_.view.showTape();

    bool silent = Recorder::isSilence(samples);
    double seconds = static_cast<double>(samples.size()) / samplesPerSecond;
    auto chosen = DictationSettings::read(deps_.settings);
    auto seal = [&] { return deps_.drafts.write(samples, seconds, chosen.language, chosen.translating()); };
    if (silent) {
        auto draft = samples.empty() ? std::nullopt : seal();
        say("запись " + platform::decimalText(seconds, 1) + " с — тишина");
        settleCapture(std::nullopt);
        if (seconds >= minimumHintSeconds)
            deps_.view.flash(deps_.i18n.t(draft ? "silence.kept" : "silence.lost"), troubleHintSeconds);
        return;
    }
    auto draft = seal();
    if (!draft) deps_.view.flash(deps_.i18n.t("draft.lost"), troubleHintSeconds);
    deps_.capture.beginTranscribing();
    deps_.view.showState("processing");
    startRecognition(std::move(samples), seconds, draft, std::move(chosen));

    auto waiting = deps_.drafts.store().entries().size();
    if (waiting > 0) say("черновиков ждёт разбора: " + std::to_string(waiting));
    if (auto orphans = deps_.vault.orphanCount(); orphans > 0)
        say("открытых звуковых файлов прежнего формата: " + std::to_string(orphans) +
            " — их текст уже в журнале, но сами они не зашифрованы");
}

void DictationSession::startRecognition(std::vector<float> samples, double seconds, std::optional<platform::Uuid> draft,
                                        DictationSettings chosen) {
    deps_.recognitionQueue.post([this, alive = std::weak_ptr<int>(alive_), engines = engines_, &main = deps_.mainQueue,
                                 samples = std::move(samples), seconds, draft, chosen = std::move(chosen)]() mutable {
        if (!alive.lock()) return; // the draft stays for the next start
        std::string raw;
        try {
            raw = engines->recognizer->recognise(std::move(samples), {.language = chosen.recognitionLanguage(),
                                                                      .englishOutput = chosen.translateTo == "en"});
        } catch (const std::exception& error) {
            auto cause = engines->recognizer->failureCause();
            main.post([this, alive, description = std::string(error.what()), cause = std::move(cause)] {
                if (alive.lock()) recognitionFailed(description, cause);
            });
            return;
        }
        auto text = engines->translation->translated(raw, chosen.translateTo);
        main.post([this, alive, text = std::move(text), raw = std::move(raw), seconds, draft,
                   translating = chosen.translating()] {
            if (alive.lock()) deliver(text, raw, seconds, draft, translating);
        });
    });
}

void DictationSession::deliver(const std::string& text, const std::string& raw, double seconds,
                               const std::optional<platform::Uuid>& draft, bool translating) {
    auto& inserter = deps_.inserter;
    deps_.view.showState("idle");
    auto dropDraft = [&] {
        if (draft) deps_.drafts.store().remove(*draft);
    };
    if (text.empty()) {
        say("модель ничего не услышала — черновик оставлен");
        deps_.view.flash(deps_.i18n.t("heard.nothing"), troubleHintSeconds);
    } else if (inserter.isSecureField()) {
        dropDraft();
        say("поле пароля — ничего не сохранено и не вставлено (" + characterCount(text) + " знаков)");
        deps_.view.showHint(deps_.i18n.t("secure.field"));
    } else {
        // The paste comes first, so that the record says whether the text went in or waits
        // on the clipboard.
        bool trusted = deps_.accessibility.isProcessTrusted();
        std::string app = trusted ? deps_.accessibility.frontApplicationName().value_or("") : std::string();
        std::optional<Inserter::Outcome> insertion;
        if (trusted) insertion = inserter.insert(text);
        bool onClipboard = insertion ? insertion->onClipboard : inserter.copyToClipboard(text);
        bool pasted = insertion && insertion->pasted;
        HistoryRecord record;
        if (draft) record.id = *draft;
        record.text = text;
        record.raw = raw == text ? std::string() : raw;
        record.seconds = seconds;
        record.app = pasted ? app : std::string();
        record.at = deps_.mainQueue.clock().now();
        record.origin = translating ? HistoryRecord::Origin::translation : HistoryRecord::Origin::dictation;
        record.status = pasted ? HistoryRecord::Status::saved : HistoryRecord::Status::pending;
        auto stored = deps_.history.append(record);
        if (!stored)
            say("журнал не записан — звук оставлен в буфере");
        else
            dropDraft();
        if (insertion) say("Вставка: " + insertion->note);
        if (pasted) {
            say("Вставлено знаков: " + characterCount(text));
        } else if (!onClipboard) {
            if (stored) {
                say("буфер обмена не принял текст — он только в истории (" + characterCount(text) + " знаков)");
                deps_.view.showHint(deps_.i18n.t("insert.clipboard.refused"));
            } else { // only the kept draft holds it now
                say("буфер обмена не принял текст, и в истории его нет (" + characterCount(text) + " знаков)");
                deps_.view.showHint(deps_.i18n.t("insert.clipboard.unsaved"));
            }
        } else if (trusted) {
            // A blind paste may have landed or not: the text waits on the clipboard either way.
            say(std::string(insertion && insertion->blind ? "Ctrl+V ушёл вслепую — текст и в буфере обмена"
                                                          : "текст в буфере обмена") +
                ", вставь сам (" + characterCount(text) + " знаков)");
            deps_.view.showHint(deps_.i18n.t("insert.clipboard.manual"));
        } else {
            say("нет «Универсального доступа» — текст в буфере обмена, вставь сам (" + characterCount(text) +
                " знаков)");
            deps_.view.showHint(deps_.i18n.t("insert.clipboard"));
        }
        if (!trusted) deps_.accessibility.offerTrust();
    }
    settleCapture(std::nullopt);
}

void DictationSession::recognitionFailed(const std::string& description, const std::optional<std::string>& cause) {
    deps_.view.showState("idle");
    say("распознать не вышло: " + loggable(description));
    settleCapture(std::nullopt);
    deps_.view.flash(deps_.i18n.t("decode.failed"), troubleHintSeconds);
    // The cause follows once the failure has been read, so that it is what stays on screen.
    if (cause) {
        deps_.mainQueue.postAfter(troubleHintSeconds,
                                  weakly([this, cause = *cause] { deps_.view.flash(cause, causeHintSeconds); }));
    }
}

void DictationSession::engineHint(const std::string& text, double seconds) {
    // Shown without the view's own timed clear, so that the clear of an earlier, shorter engine
    // hint cannot take this one away before its time.
    std::string oneLine = text;
    std::ranges::replace(oneLine, '\n', ' ');
    deps_.view.showHint(oneLine);
    const auto shown = ++engineHints_;
    deps_.mainQueue.postAfter(seconds, weakly([this, shown] {
                                  if (engineHints_ == shown) deps_.view.clearHint();
                              }));
}

void DictationSession::modelArrived() { recovery_.recoverDrafts(); }

void DictationSession::settleCapture(std::optional<std::uint64_t> ticket) {
    auto& capture = deps_.capture;
    if (!ticket) {
        capture.settle();
    } else {
        bool wasArming = capture.phase() == CapturePhase::arming;
        bool mine = capture.pending() && capture.pending()->ticket == *ticket;
        capture.settle(*ticket);
        if (!mine || !wasArming) return;
    }
    stopWhenStarted_ = false;
    deps_.mainQueue.postAfter(recoveryDelay, weakly([this] {
                                  if (deps_.capture.phase() == CapturePhase::idle) recovery_.recoverDrafts();
                              }));
}

void DictationSession::cancelRecording() {
    if (deps_.capture.phase() == CapturePhase::transcribing) {
        say("отмена во время распознавания пока не работает — п. 13");
        deps_.view.flash(deps_.i18n.t("dock.processing"));
        return;
    }
    if (deps_.recorder.isOpen()) {
        stopLevelFeed();
        deps_.recorder.stop();
        say("запись отменена");
    }
    resumeMedia();
    settleCapture(std::nullopt);
    deps_.view.showState("idle");
    deps_.view.showTape();
}

} // namespace parlix
