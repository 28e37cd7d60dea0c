/*
 * Carries the island through the application's life: it wires the recorder, text insertion and
 * dictation together, starts the monitors, menus, panel and timers at launch, and saves an
 * unfinished recording as a draft on exit. A self-test request ends the launch early, before the
 * trigger or the panel exists. The web view must be built before the page is loaded, and the load
 * handler then pushes labels, state and anchor and sets ready_, which the tick and the hints wait
 * for. Timers, event monitors and page callbacks hold a weak reference to alive_ and do nothing
 * once the destructor has dropped it.
 */
#include "ParlixShell/Shell/Island.hpp"

#include "ParlixShell/Dictation/AudioSelfTest.hpp"
#include "ParlixShell/Dictation/DictationSettings.hpp"
#include "ParlixShell/Media/MediaPause.hpp"
#include "ParlixShell/Sealed/ArchiveGate.hpp"
#include "ParlixShell/Sealed/Drafts.hpp"
#include "ParlixShell/Services/AppIdentity.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "ParlixShell/Shell/CommandLine.hpp"
#include "ParlixShell/Shell/PageCall.hpp"
#include "ParlixShell/Translation/TranslateSelfTest.hpp"
#include "platform/core/Json.hpp"

#include <cstdlib>

namespace parlix {
namespace {

using platform::input::EventMask;
using platform::input::EventType;
using platform::input::InputEvent;
using platform::input::maskBit;
using platform::ui::MenuItem;

// Left and right mouse down and key down: the typing watch of the text insertion.
constexpr EventMask typingMask =
    maskBit(EventType::leftMouseDown) | maskBit(EventType::rightMouseDown) | maskBit(EventType::keyDown);
// Left, right and other mouse down: a click that may land outside an open sheet.
constexpr EventMask outsideClickMask =
    maskBit(EventType::leftMouseDown) | maskBit(EventType::rightMouseDown) | maskBit(EventType::otherMouseDown);
// Pins the event numbers at build time: 0x40A is bits 1, 3 and 10, and 0x200000A is bits 1, 3 and
// 25. If an event type is renumbered, the build stops here.
static_assert(typingMask == 0x40A && outsideClickMask == 0x200000A);

constexpr const char* statusAutosaveName = "pro.tovrek.parlix.status";
constexpr const char* microphoneTitle = "\U0001F399";
// Turns a count of samples into a duration: 24000 samples make 1.5 s.
constexpr double samplesPerSecond = 16000;
// A provisional frame for creating the web view and the panel; buildPanel places the panel
// properly before showing it.
constexpr platform::ui::Rect initialFrame{0, 0, 120, 40};

MenuItem item(std::string title, std::function<void()> action, std::string key = {}) {
    MenuItem entry;
    entry.title = std::move(title);
    entry.action = std::move(action);
    entry.keyEquivalent = std::move(key);
    return entry;
}

} // namespace

// Members are initialised in the order the class declares them, not the order written here, so
// deps_ and log_ must be declared ahead of the members built from them. The recorder asks for the
// wanted device through a function, so a changed setting is read at its next call. dictation_
// keeps working with this island as its view and shares its recorder, capture state and inserter.
Island::Island(Dependencies dependencies)
    : deps_(std::move(dependencies)), log_(deps_.log ? deps_.log : [](std::string_view line) { parlix::say(line); }),
      recorder_({.hardware = deps_.desktop.hardware,
                 .capture = deps_.desktop.capture,
                 .mainQueue = deps_.desktop.mainQueue,
                 .wantedDevice = [&settings = deps_.settings] { return settings.string("input_device", ""); },
                 .log = log_,
                 .sessionQueue = deps_.captureSessionQueue,
                 .tapQueue = deps_.captureTapQueue}),
      placement_(deps_.desktop.screens, deps_.settings, deps_.i18n),
      inserter_({.accessibility = deps_.desktop.accessibility,
                 .pasteboard = deps_.desktop.pasteboard,
                 .keys = deps_.desktop.keys,
                 .mainQueue = deps_.desktop.mainQueue}),
      keyboardLayout_(deps_.desktop.inputSources), dictation_({.view = *this,
                                                               .recorder = recorder_,
                                                               .capture = capture_,
                                                               .inserter = inserter_,
                                                               .recognizer = deps_.recognizer,
                                                               .translator = deps_.translator,
                                                               .media = deps_.media,
                                                               .settings = deps_.settings,
                                                               .i18n = deps_.i18n,
                                                               .drafts = deps_.drafts,
                                                               .history = deps_.history,
                                                               .vault = deps_.vault,
                                                               .microphone = deps_.desktop.microphone,
                                                               .accessibility = deps_.desktop.accessibility,
                                                               .opener = deps_.desktop.opener,
                                                               .mainQueue = deps_.desktop.mainQueue,
                                                               .recognitionQueue = deps_.desktop.recognitionQueue,
                                                               .recoveryQueue = deps_.desktop.recoveryQueue,
                                                               .log = log_}) {}

Island::~Island() {
    // Nothing scheduled may reach a half-destroyed island.
    alive_.reset();
    // The engines were given a pointer to dictation_ at launch; it is withdrawn before that member
    // is destroyed.
    if (deps_.engines) deps_.engines->connect(nullptr);
    if (collapseWork_) collapseWork_->cancel();
}

// Wraps work so that it runs only while alive_ exists; after the destructor's reset, lock returns
// null and the call does nothing. The check does not keep the island alive while the work runs, so
// such work must not run in parallel with the island's destruction.
std::function<void()> Island::weakly(std::function<void()> work) {
    return [alive = std::weak_ptr<int>(alive_), work = std::move(work)] {
        if (alive.lock()) work();
    };
}

void Island::applicationDidFinishLaunching() {
    say("запуск " + appName());
    if (auto cycles = AudioSelfTest::cyclesAsked()) {
        // The self-test receives the way to end the process as a function, so the caller of the
        // island can supply its own instead of std::exit.
        auto exit = deps_.exit ? deps_.exit : [](int status) { std::exit(status); };
        AudioSelfTest::run(*cycles, {recorder_, deps_.desktop.microphone, deps_.desktop.mainQueue, log_, exit});
        return;
    }
    if (TranslateSelfTest::isRequested()) {
        // The test runs off the main queue. Without a hook nothing is posted, yet the launch still
        // ends here.
        if (deps_.hooks.translateSelfTest) deps_.desktop.backgroundQueue.post(deps_.hooks.translateSelfTest);
        return;
    }
    say("язык интерфейса: " + deps_.i18n.currentCode());

    trigger_ = std::make_unique<Trigger>(
        Trigger::Dependencies{deps_.desktop.events, deps_.desktop.accessibility, deps_.desktop.mainQueue}, log_,
        weakly([this] { dictation_.triggerPressed(); }), weakly([this] { dictation_.triggerReleased(); }),
        weakly([this] { dictation_.toggleRecording(); }), deps_.settings.currentTrigger());
    // The trigger may not be listening after this if the accessibility permission is absent;
    // onceASecond then tries again when it has been granted.
    trigger_->start();

    if (auto* engines = deps_.engines) {
        // Dictation is connected before any model is requested, so it is already in place while
        // the engines prepare. The Parakeet engine is requested only when the settings use it, the
        // Whisper model in either case.
        engines->connect(&dictation_);
        if (DictationSettings::read(deps_.settings).usesParakeet()) engines->ensureParakeet();
        engines->ensureWhisperModel();
    }

    caretWatch_ = deps_.desktop.events.addGlobalMonitor(
        typingMask, [this, alive = std::weak_ptr<int>(alive_)](const InputEvent& event) {
            if (!alive.lock()) return;
            // The mask admits one kind of key event and two kinds of mouse press, so whatever is
            // not a key press is a click. For a key, the inserter also learns whether Command was
            // held, which separates shortcuts from typed text.
            if (event.type == EventType::keyDown) {
                inserter_.noteTyping(static_cast<std::uint16_t>(event.keyCode),
                                     (event.flags & platform::input::EventFlags::command) != 0);
            } else {
                inserter_.noteClick();
            }
        });
    watchOutsideClicks();
    outsideClick_ = deps_.desktop.events.addGlobalMonitor(
        outsideClickMask, [this, alive = std::weak_ptr<int>(alive_)](const InputEvent&) {
            if (alive.lock()) closeSheetsOnOutsideClick(false);
        });

    buildMainMenu();
    buildStatusItem();
    // Creates web_, which the page load below uses without a check.
    buildPanel();

    auto page = islandURL();
    // The second argument is the page's folder, which lets the page read the resources lying
    // beside it.
    web_->loadFileURL(page, page.parent_path());
    // Ticks begin at once, but tick returns without doing anything until the page has loaded and
    // ready_ is set.
    poll_ = std::make_unique<platform::dispatch::RepeatingTimer>(deps_.desktop.mainQueue, tickInterval,
                                                                 weakly([this] { tick(); }));
    deps_.desktop.mainQueue.postAfter(recoveryDelay, weakly([this] { dictation_.recoverDrafts(); }));
}

void Island::watchOutsideClicks() {
    // A repeated call keeps the monitor already running instead of adding another.
    if (clickMonitor_) return;
    clickMonitor_ = deps_.desktop.events.addGlobalMonitor(
        outsideClickMask, [this, alive = std::weak_ptr<int>(alive_)](const InputEvent&) {
            if (alive.lock()) closeSheetsOnOutsideClick(true);
        });
}

// Both click monitors end here. Whichever runs first closes the sheet, and the other then finds
// sheetOpen_ false and returns, so one click closes it once.
void Island::closeSheetsOnOutsideClick(bool logIt) {
    if (!sheetOpen_ || !panel_) return;
    // Pointer and frame are both in screen coordinates, and the whole panel counts as inside, not
    // just the painted sheet.
    if (panel_->frame().contains(deps_.desktop.screens.mouseLocation())) return;
    if (logIt) say("клик мимо шторки — закрываю");
    closeSheets();
}

void Island::buildMainMenu() {
    MenuItem top;
    top.title = shownName();
    top.submenu = {item("О программе " + shownName(), [this] { showAbout(); }), MenuItem::separatorItem(),
                   item(
                       "Выйти из " + shownName(), [this] { quit(); }, "q")};
    platform::ui::Menu menu;
    menu.items = {std::move(top)};
    deps_.desktop.application.setMainMenu(menu);
}

void Island::buildStatusItem() {
    status_ = deps_.desktop.statusBar.makeStatusItem();
    status_->setAutosaveName(statusAutosaveName);
    status_->setVisible(true);
    auto image = statusImage();
    // Remembered for statusTitle, which may leave the title empty only when there is an image to
    // click.
    hasStatusImage_ = image.has_value();
    if (image) {
        status_->setImage(image);
        status_->setTitle("");
    } else {
        status_->setTitle(microphoneTitle);
    }

    platform::ui::Menu menu;
    // The first entry has no action; it only shows the name.
    menu.items = {item(shownName(), {}), MenuItem::separatorItem(),
                  item(deps_.i18n.t("history.all"), [this] { menuHistory(); }), MenuItem::separatorItem(),
                  item(
                      "Выйти", [this] { quit(); }, "q")};
    status_->setMenu(menu);

    // The old timer goes before the new one is made, so building the item again never leaves two
    // running.
    statusTick_.reset();
    statusTick_ = std::make_unique<platform::dispatch::RepeatingTimer>(deps_.desktop.mainQueue, statusInterval,
                                                                       weakly([this] { refreshStatusTitle(); }));
}

void Island::refreshStatusTitle() {
    auto title = statusTitle(capture_.phase());
    if (status_->title() != title) status_->setTitle(title);
    // An item that has been hidden comes back at the next refresh, within one statusInterval.
    if (!status_->isVisible()) status_->setVisible(true);
}

void Island::buildPanel() {
    web_ = deps_.desktop.webViews.makeWebView(initialFrame);
    // The message and load handlers are attached before the page is loaded, so its first message
    // and the end of the load are not missed.
    web_->addScriptMessageHandler(
        "dock", [this, alive = std::weak_ptr<int>(alive_)](const platform::ui::ScriptMessage& message) {
            if (alive.lock()) userContentController(message);
        });
    web_->setDrawsBackground(false);
    web_->setLoadFinishedHandler(weakly([this] { webViewDidFinish(); }));

    panel_ = deps_.desktop.application.makePanel(initialFrame, platform::ui::PanelStyle{});
    // The panel starts out matching clickThrough_. Later calls reach it only when that flag
    // changes, so a mismatch here would last until the next change.
    panel_->setIgnoresMouseEvents(clickThrough_);
    panel_->setContent(*web_);
    // Placed before it is ordered to the front, so the panel does not first appear at
    // initialFrame.
    place(placement_.compact());
    panel_->orderFrontRegardless();
}

void Island::webViewDidFinish() {
    pushLabels();
    pushLanguage();
    showState("idle");
    // Must come before showPendingHint, or showHintText would put the hint back into waiting.
    ready_ = true;
    // place in buildPanel has already recorded an anchor key, before the page could receive it.
    // pushAnchor skips a key equal to the last one, so the key is cleared to force a fresh send.
    sentAnchor_.clear();
    pushAnchor();
    // A reloaded page has lost its badge: send it again even when the layout is unchanged.
    lastBadge_.reset();
    startExtras();
    showPendingHint();
    say("островок поднят: вёрстка загружена, состояние разложено");
}

void Island::startExtras() {
    pushKeyboardLayout();
    // This runs after every page load; dropping the old timer first keeps a single layout watch
    // after a reload.
    layoutTimer_.reset();
    layoutTimer_ = std::make_unique<platform::dispatch::RepeatingTimer>(deps_.desktop.mainQueue, layoutInterval,
                                                                        weakly([this] { pushKeyboardLayout(); }));
}

// Returns nothing when the command was accepted, otherwise the refusal worded for the command
// line.
std::optional<std::string> Island::perform(platform::ui::RemoteCommand command) {
    using platform::ui::RemoteCommand;
    if (command == RemoteCommand::activate) {
        say("команда: повторный запуск — второй экземпляр не нужен, работаю дальше");
        // The hint appears only if the trigger really listens, since its text says that it is
        // ready.
        if (trigger_ && trigger_->isListening()) flash(deps_.i18n.t("trigger.ready"));
        return std::nullopt;
    }
    say("команда: " + CommandLine::option(command));
    // Anything other than start and stop is treated as a toggle; activate has already returned
    // above.
    auto refusal = command == RemoteCommand::start  ? dictation_.startRecording()
                   : command == RemoteCommand::stop ? dictation_.stopRecording()
                                                    : dictation_.commandToggle();
    if (!refusal) return std::nullopt;
    return CommandLine::refusal(*refusal);
}

void Island::showAbout() {
    deps_.desktop.application.activateIgnoringOtherApps();
    deps_.desktop.application.showAboutPanel(shownName());
}

void Island::menuHistory() {
    closeSheets();
    // The answer may arrive later, so the island is checked again then; the window opens only
    // after a successful unlock.
    deps_.gate.unlock(deps_.i18n.t("menu.history"), [this, alive = std::weak_ptr<int>(alive_)](bool opened) {
        if (opened && alive.lock()) call(deps_.hooks.showHistoryWindow);
    });
}

// Goes through the application, so applicationShouldTerminate gets to save a running recording.
void Island::quit() { deps_.desktop.application.terminate(); }

void Island::applyTrigger(const TriggerOption& option) {
    if (trigger_) trigger_->apply(option);
}

std::optional<KeyboardLayout::Layout> Island::selectNextKeyboardLayout() {
    auto layout = keyboardLayout_.selectNext();
    // If no layout was selected, the page keeps its badge and lastBadge_ stays unchanged.
    if (!layout) return std::nullopt;
    // The page shows the new badge now; the layout watch need not send it again.
    lastBadge_ = layout->badge;
    evaluate(PageCall::call("setUiLang", {PageCall::quoted(layout->badge)}));
    return layout;
}

platform::ui::TerminateReply Island::applicationShouldTerminate() {
    // The tick stops first, so it cannot move the panel or re-arm the trigger during the shutdown.
    poll_.reset();
    dictation_.stopDraftPasses();
    if (recorder_.isOpen()) {
        auto samples = recorder_.stop();
        double seconds = static_cast<double>(samples.size()) / samplesPerSecond;
        // Stopping hands over the samples, and their count gives the length: 48000 samples are 3
        // s. A recording shorter than the minimum is dropped without a log line.
        if (seconds >= minimumDraftSeconds) {
            auto chosen = DictationSettings::read(deps_.settings);
            auto id = deps_.drafts.write(samples, seconds, chosen.language, chosen.translating());
            // A failed write is only logged; it does not hold up the exit.
            if (!id) {
                say("ВЫХОД ВО ВРЕМЯ ЗАПИСИ: черновик не записан — сказанное потеряно");
            } else {
                say("выход во время записи: сказанное сохранено черновиком (" +
                    std::to_string(static_cast<std::int64_t>(seconds)) + " с)");
            }
        }
    }
    if (deps_.media) deps_.media->abandonDebtOnQuit();
    if (web_) web_->removeScriptMessageHandler("dock");
    if (deps_.engines) {
        deps_.engines->unloadTranscriber();
        deps_.engines->unloadParakeet();
    }
    say("штатное завершение " + appName());
    return platform::ui::TerminateReply::now;
}

void Island::evaluate(const std::string& script) {
    // Before buildPanel there is no web view and the script is dropped. ready_ is not checked, so
    // a script may go out while the page is still loading; webViewDidFinish sends the state again
    // for that reason.
    if (web_) web_->evaluateJavaScript(script);
}

std::filesystem::path Island::islandURL() const {
    // One folder up from the executable's own, then into Resources: App/Contents/MacOS/x gives
    // App/Contents/Resources/island.html. The ".." is removed from the text alone, without
    // touching the disk or resolving links.
    return (deps_.executable.parent_path() / ".." / "Resources" / "island.html").lexically_normal();
}

std::filesystem::path Island::modelURL(const std::filesystem::path& executable) {
    auto folder = executable.parent_path();
    auto resource = (folder / ".." / "Resources" / "ggml-small-q5_1.bin").lexically_normal();
    std::error_code error;
    // With an error_code the check does not throw; a failed check counts as a missing file and
    // leads to the fallback.
    if (std::filesystem::exists(resource, error)) return resource;
    // The fallback lies two folders above the executable's: /work/build/bin/x gives
    // /work/Vendor/models. Its existence is not checked here, so the caller may get a path to
    // nothing.
    return (folder / ".." / ".." / "Vendor" / "models" / "ggml-small-q5_1.bin").lexically_normal();
}

// Arming looks the same as idle: the red dot appears only once recording has begun. The last
// return serves values outside the enumeration.
std::string_view Island::stateIcon(CapturePhase phase) {
    switch (phase) {
    case CapturePhase::recording: return "\U0001F534";
    case CapturePhase::stopping:
    case CapturePhase::transcribing: return "\u23F3";
    case CapturePhase::idle:
    case CapturePhase::arming: return "";
    }
    return "";
}

// While recording the title is the red dot with or without an image; at idle it is empty with an
// image and the microphone without one.
std::string Island::statusTitle(CapturePhase phase) const {
    auto icon = stateIcon(phase);
    // Without an image an empty title would leave nothing to see or click in the status area.
    if (icon.empty() && !hasStatusImage_) return microphoneTitle;
    return std::string(icon);
}

std::optional<std::filesystem::path> Island::statusImage() const { return deps_.desktop.application.applicationIcon(); }

} // namespace parlix
