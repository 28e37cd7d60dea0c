#pragma once

#include "ParlixShell/Dictation/CapturePhase.hpp"
#include "ParlixShell/Dictation/CaptureSession.hpp"
#include "ParlixShell/Dictation/DictationSession.hpp"
#include "ParlixShell/Dictation/DictationView.hpp"
#include "ParlixShell/Dictation/EngineLifecycle.hpp"
#include "ParlixShell/Dictation/Inserter.hpp"
#include "ParlixShell/Dictation/KeyboardLayout.hpp"
#include "ParlixShell/Dictation/Recorder.hpp"
#include "ParlixShell/Dictation/Trigger.hpp"
#include "ParlixShell/Shell/Desktop.hpp"
#include "ParlixShell/Shell/IslandHooks.hpp"
#include "ParlixShell/Shell/Placement.hpp"
#include "platform/accessibility/Accessibility.hpp"
#include "platform/audio/capture/AudioHardware.hpp"
#include "platform/audio/capture/CaptureSystem.hpp"
#include "platform/audio/capture/MicrophoneAccess.hpp"
#include "platform/core/JsonFwd.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/dispatch/RepeatingTimer.hpp"
#include "platform/input/InputEvents.hpp"
#include "platform/inputsources/InputSources.hpp"
#include "platform/pasteboard/Pasteboard.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Panel.hpp"
#include "platform/ui/RemoteCommand.hpp"
#include "platform/ui/RunningApplications.hpp"
#include "platform/ui/Screens.hpp"
#include "platform/ui/StatusItem.hpp"
#include "platform/ui/WebView.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace parlix {

class ArchiveGate;
class Drafts;
class History;
class I18n;
class MediaPause;
class Recognizer;
class Settings;
class TextTranslator;
class Vault;

// The application delegate: the one object that owns everything the user sees and every
// long-lived companion. It starts the application (the self-test branches, the trigger, the
// global monitors, the menus, the status item, the floating island panel with its web page,
// the 1/30 s tick, the first draft recovery), talks with the island page through the "dock"
// handler, keeps the panel's size and place, shows sheets and hints, follows the pointer, and
// ends the application keeping a running recording as a draft. It holds the dictation session
// that drives its recorder, capture state and text insertion, and shows that session's
// progress; it starts and ends the recognition engines, and the other components plug in
// through IslandHooks, given at construction.
//
// Main thread only: every operation, timer, delayed block, monitor handler and page message
// runs there. Timers, delayed blocks and handlers hold the island weakly and do nothing once
// it is gone.
class Island final : public platform::ui::ApplicationDelegate, public DictationView {
public:
    struct Dependencies {
        Desktop desktop; // its main queue's clock times every delay
        // The application's services.
        Settings& settings;
        const I18n& i18n;
        Drafts& drafts;     // a recording running at quit is kept as a draft
        History& history;   // the history sheet's rows; where dictations are recorded
        const Vault& vault; // the recording folders
        // The ports of the dictation: recognition and translation on the recognition queue, and
        // the media held still while recording (none: media is left alone).
        std::shared_ptr<Recognizer> recognizer;
        std::shared_ptr<TextTranslator> translator;
        MediaPause* media = nullptr;
        // The recognition engines, connected to the dictation and prepared at launch, released
        // at quit; none: nothing to start.
        EngineLifecycle* engines = nullptr;
        ArchiveGate& gate;                // the history window opens behind the owner lock
        std::filesystem::path executable; // the running program; places the resources
        IslandHooks hooks = {};
        std::function<void(std::string_view)> log = {}; // default: the application log
        std::function<void(int status)> exit = {};      // ends the process; default: std::exit
        // Queues of the recorder's sessions and buffers; the recorder makes its own when null.
        platform::dispatch::Queue* captureSessionQueue = nullptr;
        platform::dispatch::Queue* captureTapQueue = nullptr;
    };

    // The application whose running makes the island move out of its way.
    static constexpr const char* siblingIdentifier = "com.orlenna.brennow";
    static constexpr double tickInterval = 1.0 / 30;   // s
    static constexpr double statusInterval = 0.25;     // s
    static constexpr double layoutInterval = 1.0;      // s
    static constexpr double recoveryDelay = 5.0;       // s after start-up
    static constexpr double shrinkDelay = 0.34;        // s of calm before the panel shrinks
    static constexpr double probeDelay = 0.35;         // s after setAnchor
    static constexpr double flashSeconds = 2.0;        // s a hint stays
    static constexpr double resetHintSeconds = 2.4;    // s the row-reset hint stays
    static constexpr double siblingLift = 124;         // pt
    static constexpr double sheetHeight = 430;         // pt
    static constexpr double expandedRowHeight = 104;   // pt
    static constexpr double minimumDraftSeconds = 0.4; // s of a recording kept at quit
    // The hint shown when the page asks for something the application does not do.
    static constexpr const char* unavailableHint = "Пока недоступно";

    explicit Island(Dependencies dependencies);
    ~Island() override;
    Island(const Island&) = delete;
    Island& operator=(const Island&) = delete;

    // The application's launch and end.
    void applicationDidFinishLaunching() override;
    platform::ui::TerminateReply applicationShouldTerminate() override;

    // A command from a second start of the program (`parlix --toggle`: a desktop shortcut's;
    // a plain start's, which only says it happened). Absent when it was carried out, else the
    // reason, one line for the second start to print.
    std::optional<std::string> perform(platform::ui::RemoteCommand command);

    // Menu actions.
    void showAbout();
    void menuHistory();
    void quit();

    // One message the page posted.
    void userContentController(const platform::ui::ScriptMessage& message);
    // The heartbeat, every 1/30 s.
    void tick();

    // Runs a script in the page when the web view exists; its result is dropped.
    void evaluate(const std::string& script);

    // Page pushes.
    void pushLabels();
    void pushLanguage();
    void pushKeyboardLayout();
    void pushAnchor();

    // Geometry.
    void place(platform::ui::Size size);
    void fit(platform::ui::Size target);
    void scheduleShrink();
    void growForCapsule(double width);
    void followCursorScreen(bool cursorInside);
    void updateClickThrough(platform::ui::Point local);
    platform::ui::Size restSize() const;
    double expandedHeight() const;
    double sheetHeightNow() const;
    // The panel's size with a sheet open: never narrower than the dock under it.
    platform::ui::Size sheetSize() const;

    // Sheets and hints.
    void openSheet(const std::string& owner, const platform::Json& rows, const std::string& title,
                   const std::string& deep, const std::string& deepTitle);
    void pushPrefs();
    void closeSheets();
    void resetRow(const std::string& hint);

    // What a dictation shows (DictationView).
    void showState(const std::string& state) override;
    void showTape() override;
    void flash(const std::string& text) override;
    void flash(const std::string& text, double seconds) override;
    void showHint(const std::string& text) override;
    void clearHint() override;
    void showLevel(float level) override;
    void openForRecording() override;

    // The island page: the folder of the executable, one up, then Resources/island.html.
    std::filesystem::path islandURL() const;
    // The whisper model the application ships: the resource ggml-small-q5_1.bin when present,
    // else ../../Vendor/models/ggml-small-q5_1.bin from the executable's folder.
    static std::filesystem::path modelURL(const std::filesystem::path& executable);
    // The status title of a capture phase: empty, a red circle, an hourglass.
    static std::string_view stateIcon(CapturePhase phase);
    // The status title shown: the phase's, or the microphone when the item has no image and
    // the phase has no title of its own.
    std::string statusTitle(CapturePhase phase) const;
    // The application's icon for the status item, when it has one.
    std::optional<std::filesystem::path> statusImage() const;

    // State, for the other components and tests.
    bool isReady() const { return ready_; }
    bool isSheetOpen() const { return sheetOpen_; }
    const std::string& sheetOwnerId() const { return sheetOwnerId_; }
    const std::string& settingsPage() const { return settingsPage_; }
    void setSettingsPage(std::string page) { settingsPage_ = std::move(page); }
    const std::string& islandState() const { return islandState_; }
    bool isExpanded() const { return isExpanded_; }
    bool isSibling() const { return sibling_; }
    bool clickThrough() const { return clickThrough_; }
    const std::optional<platform::ui::Rect>& hitRect() const { return hitRect_; }
    const Placement::Pad& paintPad() const { return paintPad_; }
    double measuredExpanded() const { return measuredExpanded_; }
    double sheetWidth() const { return sheetWidth_; }
    const Placement& placement() const { return placement_; }
    const IslandHooks& hooks() const { return deps_.hooks; }
    const Trigger* trigger() const { return trigger_.get(); }
    const platform::ui::Panel* panel() const { return panel_.get(); }

    // The dictation, from the trigger to the history record.
    DictationSession& dictation() { return dictation_; }
    // What the dictation drives: the recorder, the capture state and the text insertion.
    Recorder& recorder() { return recorder_; }
    CaptureSession& capture() { return capture_; }
    const CaptureSession& capture() const { return capture_; }
    Inserter& inserter() { return inserter_; }
    // A new trigger choice takes effect from the next event (nothing before the launch).
    void applyTrigger(const TriggerOption& option);
    // Selects the next keyboard layout and shows its badge; nothing when none could be selected.
    std::optional<KeyboardLayout::Layout> selectNextKeyboardLayout();

private:
    void buildMainMenu();
    void buildStatusItem();
    void buildPanel();
    void watchOutsideClicks();
    void closeSheetsOnOutsideClick(bool logIt);
    // The panel holds the keyboard while a sheet is shown, so that its lists answer keys.
    void holdKeyboard(bool hold);
    void webViewDidFinish();
    void startExtras();
    void refreshStatusTitle();

    void needWidth(const platform::Json& body);
    void needHeight(const platform::Json& body);
    void bounds(const platform::Json& body);
    void openSettingsSheet();
    void toggleHistorySheet();
    void sendPrefs(const platform::Json& rows, const std::string& title, const std::string& deep,
                   const std::string& deepTitle);

    void onceASecond();
    void watchSibling();
    void collapse();
    void expand();
    void leave();
    void track(platform::ui::Point mouse, const platform::ui::Rect& frame);

    // Shows a hint, cleared after `seconds` when given; before the page is up it is kept and
    // shown once the page has loaded.
    void showHintText(const std::string& text, std::optional<double> seconds);
    void showPendingHint();

    void say(std::string_view line) const { log_(line); }
    platform::Json rowsOf(const std::function<platform::Json()>& builder) const;
    static void call(const std::function<void()>& hook) {
        if (hook) hook();
    }
    // Wraps `work` so that it runs only while this island exists.
    std::function<void()> weakly(std::function<void()> work);

    Dependencies deps_;
    std::function<void(std::string_view)> log_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    std::unique_ptr<platform::ui::Panel> panel_;
    std::unique_ptr<platform::ui::WebView> web_;
    std::unique_ptr<platform::ui::StatusItem> status_;
    std::unique_ptr<platform::dispatch::RepeatingTimer> statusTick_;
    std::unique_ptr<platform::input::GlobalMonitor> caretWatch_;
    std::unique_ptr<platform::dispatch::RepeatingTimer> poll_;
    double measuredExpanded_ = 416;
    double measuredExpandedHeight_ = expandedRowHeight;
    double measuredSheetHeight_ = 0;
    std::string islandState_ = "idle";
    double capsuleWidth_ = 0;
    double hintWidth_ = 0;
    double hintHeight_ = 0;
    // The hint raised before the page was up, with its time on screen.
    struct PendingHint {
        std::string text;
        std::optional<double> seconds;
    };
    std::optional<PendingHint> pendingHint_;
    std::shared_ptr<platform::dispatch::WorkItem> collapseWork_;
    bool isExpanded_ = false;
    std::optional<std::pair<std::int64_t, std::int64_t>> lastHot_;
    bool ready_ = false;
    std::optional<platform::ui::Rect> hitRect_;
    bool clickThrough_ = true;
    Recorder recorder_;
    CaptureSession capture_;
    std::unique_ptr<Trigger> trigger_;
    std::unique_ptr<platform::input::GlobalMonitor> outsideClick_;
    bool sheetOpen_ = false;
    int awayTicks_ = 0;
    std::string settingsPage_;
    std::string sheetOwnerId_;
    double sheetWidth_ = 416;
    std::unique_ptr<platform::input::GlobalMonitor> clickMonitor_;
    bool sibling_ = false;
    std::int64_t tickCount_ = 0;
    Placement::Pad paintPad_;
    std::string sentAnchor_;
    std::optional<std::string> lastBadge_;
    std::unique_ptr<platform::dispatch::RepeatingTimer> layoutTimer_;

    Placement placement_;
    Inserter inserter_;
    KeyboardLayout keyboardLayout_;
    bool hasStatusImage_ = false;
    DictationSession dictation_;
};

} // namespace parlix
