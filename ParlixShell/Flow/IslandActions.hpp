#pragma once

#include "ParlixShell/Flow/AppServices.hpp"
#include "ParlixShell/Flow/HistoryWindow.hpp"
#include "ParlixShell/Flow/SettingsActions.hpp"
#include "ParlixShell/Flow/SettingsSheet.hpp"
#include "ParlixShell/Flow/ShellActions.hpp"
#include "ParlixShell/Shell/Desktop.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace parlix {

class Island;

// What the island's menus, sheets and page actions do, built over one island: the shell and
// settings actions, the settings sheets and the history window. The island reaches them
// through the hooks that App gives it.
//
// Main thread only, like the island; it must outlive the island's event loop (the hooks call
// into it).
class IslandActions {
public:
    // What the actions call beyond the desktop and the services: the translation kit, and the
    // history page.
    struct Options {
        std::function<bool()> kitPresent; // the translation kit is installed; none: it is not
        // Downloads the translation kit and calls back once it is installed.
        std::function<void(std::function<void()> installed)> ensureKit = {};
        std::filesystem::path historyPage; // the history page template
        std::string title;                 // the history window's title
        // The command line that toggles a dictation, shown in the settings; empty: no row.
        std::string triggerCommand = {};
        // Offers to bind that command to a desktop shortcut; none: the row says how by hand.
        std::function<void()> offerShortcut = {};
    };
    struct Dependencies {
        Island& island;
        Desktop desktop;
        AppServices services;
        Options options;
        EngineLifecycle* engines = nullptr;             // switched when the user chooses a model
        std::function<void(std::string_view)> log = {}; // default: the application log
    };

    explicit IslandActions(Dependencies dependencies);
    ~IslandActions();
    IslandActions(const IslandActions&) = delete;
    IslandActions& operator=(const IslandActions&) = delete;

    ShellActions& shell() { return shell_; }
    SettingsActions& settings() { return settings_; }
    HistoryWindow& history() { return history_; }
    const SettingsSheet& sheet() const { return sheet_; }

private:
    ShellActions shell_;
    HistoryWindow history_;
    SettingsActions settings_;
    SettingsSheet sheet_;
};

} // namespace parlix
