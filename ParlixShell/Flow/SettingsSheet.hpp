#pragma once

#include "platform/core/JsonFwd.hpp"

#include <string>

namespace parlix {

class I18n;
class Settings;
class SettingsChoices;
class Vault;

// The rows of the island's two settings sheets: the full settings sheet and the small language
// sheet. Each call reads the settings and the interface language afresh and returns the rows
// in display order, as a JSON array of row objects; building never fails, and a stored value
// outside its row's options still gives a row that shows it. Rows only: the settings actions
// apply what the page sends back. Safe from any thread.
class SettingsSheet {
public:
    struct Dependencies {
        const Settings& settings;
        const I18n& i18n;
        const Vault& vault;
        const SettingsChoices& choices;
        // The command line that toggles a dictation from a desktop shortcut; empty: no row.
        std::string triggerCommand = {};
        // Whether the way the trigger listens takes a mouse button; where not (the desktop's
        // shortcuts), the trigger row offers keys alone and says why.
        bool mouseButtons = true;
    };

    explicit SettingsSheet(Dependencies dependencies) : deps_(dependencies) {}

    platform::Json tree() const;
    platform::Json languageTree() const;

    // The anchor whose label the placement row shows for an empty or unknown stored anchor.
    static constexpr const char* defaultAnchor = "bottom_right";

private:
    Dependencies deps_;
};

} // namespace parlix
