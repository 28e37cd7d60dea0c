#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/glib/GLibHandles.hpp"

// GIO's GSettings and GSettingsBackend under their own names; kept out of the includers.
struct _GSettings;        // NOLINT(bugprone-reserved-identifier)
struct _GSettingsBackend; // NOLINT(bugprone-reserved-identifier)

namespace platform::ui {

// The GNOME desktop's own custom keyboard shortcuts (Settings → Keyboard → Custom Shortcuts),
// kept by its settings daemon in GSettings: the list of entry paths in the media-keys schema,
// and per entry a name, a command and a binding ("<Super><Shift>d"). Adding one keeps every
// other entry and puts the entry back in the list where it had been taken out. Main thread.
class GnomeCustomShortcuts {
public:
    static constexpr const char* listSchema = "org.gnome.settings-daemon.plugins.media-keys";
    static constexpr const char* entrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
    static constexpr const char* entryFolder = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

    struct Shortcut {
        std::string name;
        std::string command;
        std::string binding;
    };
    struct Options {
        // Where the schemas are compiled; absent: the system's schemas.
        std::optional<std::filesystem::path> schemaFolder = {};
        // Where the values go; null: the desktop's own settings store.
        _GSettingsBackend* backend = nullptr;
    };

    explicit GnomeCustomShortcuts(Options options);

    // Whether the desktop's schemas are there to write to.
    bool available() const;
    // Writes the entry `id` (letters, digits, dashes) and lists it; false when the schemas are
    // missing or the id is not usable in a path.
    bool put(const std::string& id, const Shortcut& shortcut) const;
    // The entry `id` as stored, when it is listed.
    std::optional<Shortcut> get(const std::string& id) const;

private:
    struct Store {
        glib::ObjectPtr<_GSettings> list;
        glib::ObjectPtr<_GSettings> entry;
        std::string path;
    };
    Store open(const std::string& id) const;

    Options options_;
};

} // namespace platform::ui
