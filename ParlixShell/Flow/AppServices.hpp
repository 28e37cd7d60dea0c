#pragma once

namespace parlix {

class ArchiveGate;
class Drafts;
class History;
class I18n;
class Settings;
class SettingsChoices;
class Vault;

// The application's services as the island and its actions use them: the settings and the
// interface strings, the recording folders, the sealed drafts and history behind the owner
// lock, and the settings' choice lists. A plain set of references; the program (or a test's
// home) creates each service once and keeps it alive as long as the application.
struct AppServices {
    Settings& settings;
    I18n& i18n;
    Vault& vault;
    Drafts& drafts;
    History& history;
    ArchiveGate& gate;
    const SettingsChoices& choices;
};

} // namespace parlix
