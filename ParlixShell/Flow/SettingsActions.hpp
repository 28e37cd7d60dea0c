#pragma once

#include "ParlixShell/Dictation/EngineLifecycle.hpp"
#include "platform/core/JsonFwd.hpp"
#include "platform/ui/FileChooser.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace parlix {

class ArchiveGate;
class History;
class I18n;
class Island;
class Settings;
class SettingsChoices;
class ShellActions;
class Vault;

// What the island does with each row of each sheet: the "set" action's key and value become a
// stored setting, an engine switch, a sheet, a window or a chooser; plus the language and
// keyboard-layout buttons and the history rows (copy, insert, delete). Values from the page
// are checked before use: a value of the wrong type counts as absent, and the recognition
// language and the model must be among the offered choices (anything else is automatic, or
// changes nothing), so no page can store a value that later becomes a path or an engine
// parameter.
//
// Main thread only; authentication completions arrive there and hold the object weakly.
class SettingsActions {
public:
    struct Dependencies {
        Island& island;
        ShellActions& shell;
        Settings& settings;
        I18n& i18n;
        Vault& vault;
        const History& history;
        ArchiveGate& gate;
        const SettingsChoices& choices;
        platform::ui::FileChooser& chooser; // the folder chooser of the folder rows
        // Makes a chosen model the recognition engine; none: the choice is only stored.
        EngineLifecycle* engines = nullptr;
        std::function<void()> showHistoryWindow = {};
        // Offers to bind the trigger's command to a desktop shortcut (asking first); none: the
        // row's click shows how to bind it by hand.
        std::function<void()> offerShortcut = {};
        std::function<void(std::string_view)> log = {}; // default: the application log
    };

    explicit SettingsActions(Dependencies dependencies);
    ~SettingsActions();
    SettingsActions(const SettingsActions&) = delete;
    SettingsActions& operator=(const SettingsActions&) = delete;

    // A row's key and value (null when the page sent none).
    void applySetting(const std::string& key, const platform::Json* value);
    // The keys applySetting() leaves to it; false when no action knows the key.
    bool applyExtraSetting(const std::string& key, const platform::Json* value);
    void handleHistoryRow(const std::string& key, const platform::Json* value);
    void cycleLanguage();
    void handleUilang();

private:
    void storeLanguage(const std::string& code);
    void setModel(const std::string& model);
    void setArchiveLock(bool on);
    void unlockThen(std::function<void()> then);
    void resize();
    void say(const std::string& line) const { log_(line); }

    Dependencies deps_;
    std::function<void(std::string_view)> log_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace parlix
