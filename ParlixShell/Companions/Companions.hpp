#pragma once

#include "ParlixShell/Companions/HistoryWindow.hpp"
#include "ParlixShell/Companions/RecordingFlow.hpp"
#include "ParlixShell/Companions/SettingsActions.hpp"
#include "ParlixShell/Companions/ShellActions.hpp"
#include "ParlixShell/Flow/DraftRecovery.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace parlix {

class Island;

// The island's companions, built over one island and joined to it through its hooks: the
// recording road, draft recovery, the shell and settings actions, the settings sheets and the
// history window. The application and the tests wire the island the same way through this.
//
// Main thread only, like the island; it must outlive the island's event loop (the hooks call
// into it).
class Companions {
public:
    struct Dependencies {
        Island& island;
        platform::audio::capture::MicrophoneAccess& microphone;
        platform::accessibility::Accessibility& accessibility;
        platform::launch::UrlOpener& opener;
        platform::ui::FileChooser& chooser;
        platform::ui::PageWindowFactory& windows;
        platform::dispatch::Queue& mainQueue;
        platform::dispatch::Queue& recognitionQueue; // user-initiated background work
        platform::dispatch::Queue& recoveryQueue;    // utility background work
        RecordingFlow::Recognise recognise;
        RecordingFlow::Translate translate = {};
        std::function<void()> pauseMedia = {};
        std::function<void()> resumeMedia = {};
        std::function<void()> offerAccessibility = {};
        std::function<void(std::function<void()> installed)> ensureKit = {};
        std::function<bool()> kitPresent = {};
        std::function<void(const std::string& model)> switchEngine = {};
        std::filesystem::path historyPage; // the history page template
        std::string title;                 // the history window's title
        std::function<void(std::string_view)> log = {};
    };

    explicit Companions(Dependencies dependencies);
    ~Companions();
    Companions(const Companions&) = delete;
    Companions& operator=(const Companions&) = delete;

    RecordingFlow& recording() { return recording_; }
    DraftRecovery& recovery() { return recovery_; }
    ShellActions& shell() { return shell_; }
    SettingsActions& settings() { return settings_; }
    HistoryWindow& history() { return history_; }

private:
    void installHooks(Island& island);

    DraftRecovery recovery_;
    RecordingFlow recording_;
    ShellActions shell_;
    HistoryWindow history_;
    SettingsActions settings_;
};

} // namespace parlix
