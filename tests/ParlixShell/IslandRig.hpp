#pragma once

#include "ParlixShell/Flow/App.hpp"
#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "ParlixShell/Shell/Island.hpp"
#include "platform/accessibility/FakeAccessibility.hpp"
#include "platform/audio/capture/FakeAudioHardware.hpp"
#include "platform/audio/capture/FakeCaptureSystem.hpp"
#include "platform/auth/FakeOwnerAuthenticator.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "platform/input/FakeInputEvents.hpp"
#include "platform/launch/FakeUrlOpener.hpp"
#include "platform/pasteboard/FakePasteboard.hpp"
#include "platform/ui/FakeApplication.hpp"
#include "platform/ui/FakeFileChooser.hpp"
#include "platform/ui/FakePageWindow.hpp"
#include "platform/ui/FakeRunningApplications.hpp"
#include "platform/ui/FakeScreens.hpp"
#include "platform/ui/FakeStatusItem.hpp"
#include "platform/ui/FakeWebView.hpp"
#include "tests/ParlixShell/FakeEngineLifecycle.hpp"
#include "tests/ParlixShell/FakeMediaPause.hpp"
#include "tests/ParlixShell/FakeRecognizer.hpp"
#include "tests/ParlixShell/FakeTextTranslator.hpp"
#include "tests/ParlixShell/SealedHome.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Input events that also write the taps and monitors made to a journal.
class JournalInputEvents final : public platform::input::InputEvents {
public:
    JournalInputEvents(platform::input::FakeInputEvents& events, platform::ui::FakeJournal& journal)
        : events_(events), journal_(journal) {}

    std::unique_ptr<platform::input::EventTap> createTap(platform::input::EventMask mask, Handler handler) override;
    std::unique_ptr<platform::input::GlobalMonitor> addGlobalMonitor(platform::input::EventMask mask,
                                                                     Handler handler) override;
    bool offersMouseButtons() const override { return events_.offersMouseButtons(); }

private:
    platform::input::FakeInputEvents& events_;
    platform::ui::FakeJournal& journal_;
};

// The island on fakes, built as the application builds it: one 1440 by 900 display (visible
// area 0..1440 by 0..875, number 1), a manual clock, a sealed home with the owner's fake
// authentication, every desktop call and log line in one journal ("log: ..." for log lines,
// "hook: ..." for the hooks the rig records). The island's dictation speaks to the rig's fake
// recognizer, translator and media; without `actions` the island has no shell or settings
// actions behind its hooks. Set `hooks`, `actions` and the fakes before make(), or point the
// "in use" members at real backends (the display and Wayland session tests do); launch() runs
// the start-up, load() plays the page finishing its load.
struct IslandRig {
    IslandRig();
    ~IslandRig();

    // Creates the island (hooks that the test left unset are recorded in the journal).
    parlix::Island& make();
    // make() when needed, then the application's launch.
    parlix::Island& launch();
    // launch() when needed, then the page's load.
    parlix::Island& load();

    platform::ui::FakeWebView& web() const { return *webViews.lastView(); }
    platform::ui::FakePanel& panel() const { return *application.lastPanel(); }
    platform::ui::FakeStatusItem& status() const { return *statusBar.lastItem(); }
    // Posts a JSON message to "dock" from the page's main frame (or a frame inside it).
    void post(const std::string& body, bool mainFrame = true) const { web().post("dock", body, mainFrame); }
    // The scripts the page received since the last call.
    std::vector<std::string> takeScripts() const;
    // The journal entries that start with `prefix`, in order.
    std::vector<std::string> journalWith(const std::string& prefix) const;
    // The log lines, in order.
    std::vector<std::string> logLines() const;
    void advance(double seconds) { queue.advance(seconds); }
    // One tick after moving the pointer.
    void tickAt(platform::ui::Point mouse);

    std::shared_ptr<platform::ui::FakeJournal> journal = std::make_shared<platform::ui::FakeJournal>();
    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue queue{clock};
    platform::dispatch::ManualQueue background{clock};
    platform::dispatch::ManualQueue recognitionQueue{clock};
    platform::dispatch::ManualQueue recoveryQueue{clock};
    std::shared_ptr<platform::auth::FakeOwnerAuthenticator> owner =
        std::make_shared<platform::auth::FakeOwnerAuthenticator>();
    SealedHome home{&queue, owner};
    bool kitPresent = false;                                   // what the settings' choices see of the translation kit
    std::function<bool(const std::string& fileName)> hasModel; // whisper model files found; none: no file
    std::optional<std::string> parakeetFailure;                // a failed Parakeet load waiting for a retry
    parlix::SettingsChoices choices{{.settings = home.settings,
                                     .i18n = home.i18n,
                                     .kitPresent = [this] { return kitPresent; },
                                     .hasModel = [this](const std::string& name) { return hasModel && hasModel(name); },
                                     .parakeetFailure = [this] { return parakeetFailure; }}};
    platform::ui::FakeApplication application{journal};
    platform::ui::Application* applicationInUse = &application;
    platform::ui::FakeStatusBar statusBar{journal};
    platform::ui::StatusBar* statusBarInUse = &statusBar;
    platform::ui::FakeWebViewFactory webViews{journal};
    platform::ui::WebViewFactory* webViewsInUse = &webViews;
    platform::ui::FakeScreens screens;
    platform::ui::Screens* screensInUse = &screens;
    platform::dispatch::Queue* mainQueueInUse = &queue;
    std::filesystem::path executable = "/opt/parlix/bin/parlix"; // places the island page
    platform::ui::FakeRunningApplications running;
    platform::input::FakeInputEvents fakeEvents;
    JournalInputEvents events{fakeEvents, *journal};
    platform::input::InputEvents* eventsInUse = &events; // what the trigger and the monitors listen through
    platform::accessibility::FakeAccessibility accessibility;
    platform::inputsources::FakeInputSources inputSources;
    platform::inputsources::InputSources* layoutSources = &inputSources; // what the island reads
    platform::audio::capture::FakeAudioHardware hardware;
    platform::audio::capture::FakeCaptureSystem capture;
    platform::audio::capture::GrantedMicrophoneAccess microphone;
    platform::audio::capture::MicrophoneAccess* microphoneAccess = &microphone; // what the application asks
    platform::pasteboard::FakePasteboard pasteboard;
    platform::pasteboard::Pasteboard* pasteboardInUse = &pasteboard; // the clipboard the application uses
    platform::pasteboard::FakeKeyPoster keys;
    platform::pasteboard::KeyPoster* keysInUse = &keys; // what posts the paste
    platform::launch::FakeUrlOpener opener;
    platform::ui::FakeFileChooser chooser;
    platform::ui::FakePageWindowFactory windows;
    // The dictation's ports; the rig's recognizer and translator unless the test points these
    // elsewhere before make().
    std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
    std::shared_ptr<FakeTextTranslator> translator = std::make_shared<FakeTextTranslator>();
    FakeMediaPause media;
    std::shared_ptr<parlix::Recognizer> recognizerInUse = recognizer;
    // The engines the island starts and releases; the journalling fake unless pointed elsewhere.
    FakeEngineLifecycle engines{*journal};
    parlix::EngineLifecycle* enginesInUse = &engines;
    parlix::IslandHooks hooks;
    std::optional<parlix::IslandActions::Options> actions;
    std::vector<int> exits;
    std::unique_ptr<parlix::App> app;
    parlix::Island* island = nullptr; // the app's island, once made

private:
    mutable std::size_t scriptsTaken_ = 0;
};

// The one display of the rig.
platform::ui::Screen standardDisplay();

} // namespace testsupport
