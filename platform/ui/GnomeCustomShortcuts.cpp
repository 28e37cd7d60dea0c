/*
 * Keeps custom shortcuts in GSettings as one entry per id, plus a list of paths that decides which
 * entries count. open() looks up both schemas and binds the list and the entry; put() fills the
 * entry and then lists its path, and get() returns an entry only when its path is listed. Schemas
 * and settings are opened anew on each call, with nothing cached in between.
 */
#include "platform/ui/GnomeCustomShortcuts.hpp"

#include "platform/glib/GLibHandles.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <vector>

namespace platform::ui {
namespace {

struct SchemaSourceUnref {
    void operator()(GSettingsSchemaSource* source) const { g_settings_schema_source_unref(source); }
};
struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;
using StringListPtr = std::unique_ptr<gchar*, decltype(&g_strfreev)>;

// Null when the source or the schema is missing. The default source belongs to GLib and is not
// released here; a folder's source is ours. A folder is searched without a parent, so an installed
// schema can't stand in for one it lacks.
SchemaPtr lookUp(const std::optional<std::filesystem::path>& folder, const char* id) {
    if (!folder) {
        GSettingsSchemaSource* system = g_settings_schema_source_get_default();
        return SchemaPtr(system ? g_settings_schema_source_lookup(system, id, TRUE) : nullptr);
    }
    std::unique_ptr<GSettingsSchemaSource, SchemaSourceUnref> source(
        g_settings_schema_source_new_from_directory(folder->c_str(), nullptr, FALSE, nullptr));
    return SchemaPtr(source ? g_settings_schema_source_lookup(source.get(), id, FALSE) : nullptr);
}

// The id becomes one segment of a settings path, so a slash or an empty id would break the path's
// shape. "my-key1" passes; "a/b" and "a_b" do not.
bool usableId(const std::string& id) {
    return !id.empty() && std::ranges::all_of(id, [](char c) { return g_ascii_isalnum(c) || c == '-'; });
}

bool listed(gchar** paths, const std::string& path) {
    for (gchar** at = paths; at && *at; ++at) {
        if (path == *at) return true;
    }
    return false;
}

std::string stringOf(GSettings* settings, const char* key) {
    glib::MemoryPtr<gchar> value(g_settings_get_string(settings, key));
    return value ? value.get() : "";
}

} // namespace

GnomeCustomShortcuts::GnomeCustomShortcuts(Options options) : options_(std::move(options)) {}

bool GnomeCustomShortcuts::available() const {
    return lookUp(options_.schemaFolder, listSchema) && lookUp(options_.schemaFolder, entrySchema);
}

// The list and the entry `id` in the store; null settings where the schemas are missing or
// the id is not usable.
GnomeCustomShortcuts::Store GnomeCustomShortcuts::open(const std::string& id) const {
    auto list = lookUp(options_.schemaFolder, listSchema);
    auto entry = lookUp(options_.schemaFolder, entrySchema);
    if (!list || !entry || !usableId(id)) return {};
    // GSettings requires a path to begin and end with a slash.
    auto path = std::string(entryFolder) + id + "/";
    return {glib::ObjectPtr<GSettings>(g_settings_new_full(list.get(), options_.backend, nullptr)),
            glib::ObjectPtr<GSettings>(g_settings_new_full(entry.get(), options_.backend, path.c_str())), path};
}

bool GnomeCustomShortcuts::put(const std::string& id, const Shortcut& shortcut) const {
    auto store = open(id);
    // open() fills both settings or neither, so this check covers the entry too.
    if (!store.list) return false;
    // Values go in before the path is listed, so a new entry isn't listed while still empty.
    g_settings_set_string(store.entry.get(), "name", shortcut.name.c_str());
    g_settings_set_string(store.entry.get(), "command", shortcut.command.c_str());
    g_settings_set_string(store.entry.get(), "binding", shortcut.binding.c_str());
    StringListPtr paths(g_settings_get_strv(store.list.get(), "custom-keybindings"), g_strfreev);
    if (!listed(paths.get(), store.path)) {
        // Borrows its strings from paths and store.path, which must outlive the call that stores
        // them. A list of A and B becomes A, B, the new path and the closing null.
        std::vector<const gchar*> updated;
        for (gchar** at = paths.get(); at && *at; ++at)
            updated.push_back(*at);
        updated.push_back(store.path.c_str());
        updated.push_back(nullptr);
        g_settings_set_strv(store.list.get(), "custom-keybindings", updated.data());
    }
    // GSettings writes are asynchronous; without this wait, a process that exits soon afterwards
    // could lose them.
    g_settings_sync();
    return true;
}

std::optional<GnomeCustomShortcuts::Shortcut> GnomeCustomShortcuts::get(const std::string& id) const {
    auto store = open(id);
    if (!store.list) return std::nullopt;
    StringListPtr paths(g_settings_get_strv(store.list.get(), "custom-keybindings"), g_strfreev);
    if (!listed(paths.get(), store.path)) return std::nullopt;
    return Shortcut{stringOf(store.entry.get(), "name"), stringOf(store.entry.get(), "command"),
                    stringOf(store.entry.get(), "binding")};
}

} // namespace platform::ui
