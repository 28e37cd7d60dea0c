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

SchemaPtr lookUp(const std::optional<std::filesystem::path>& folder, const char* id) {
    if (!folder) {
        GSettingsSchemaSource* system = g_settings_schema_source_get_default();
        return SchemaPtr(system ? g_settings_schema_source_lookup(system, id, TRUE) : nullptr);
    }
    std::unique_ptr<GSettingsSchemaSource, SchemaSourceUnref> source(
        g_settings_schema_source_new_from_directory(folder->c_str(), nullptr, FALSE, nullptr));
    return SchemaPtr(source ? g_settings_schema_source_lookup(source.get(), id, FALSE) : nullptr);
}

bool usableId(const std::string& id) {
    return !id.empty() && std::ranges::all_of(id, [](char c) { return g_ascii_isalnum(c) || c == '-'; });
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

bool GnomeCustomShortcuts::put(const std::string& id, const Shortcut& shortcut) const {
    auto list = lookUp(options_.schemaFolder, listSchema);
    auto entry = lookUp(options_.schemaFolder, entrySchema);
    if (!list || !entry || !usableId(id)) return false;
    auto path = std::string(entryFolder) + id + "/";
    glib::ObjectPtr<GSettings> entrySettings(g_settings_new_full(entry.get(), options_.backend, path.c_str()));
    g_settings_set_string(entrySettings.get(), "name", shortcut.name.c_str());
    g_settings_set_string(entrySettings.get(), "command", shortcut.command.c_str());
    g_settings_set_string(entrySettings.get(), "binding", shortcut.binding.c_str());

    glib::ObjectPtr<GSettings> listSettings(g_settings_new_full(list.get(), options_.backend, nullptr));
    StringListPtr paths(g_settings_get_strv(listSettings.get(), "custom-keybindings"), g_strfreev);
    std::vector<const gchar*> updated;
    bool listed = false;
    for (gchar** at = paths.get(); at && *at; ++at) {
        listed = listed || path == *at;
        updated.push_back(*at);
    }
    if (!listed) updated.push_back(path.c_str());
    updated.push_back(nullptr);
    if (!listed) g_settings_set_strv(listSettings.get(), "custom-keybindings", updated.data());
    g_settings_sync();
    return true;
}

std::optional<GnomeCustomShortcuts::Shortcut> GnomeCustomShortcuts::get(const std::string& id) const {
    auto list = lookUp(options_.schemaFolder, listSchema);
    auto entry = lookUp(options_.schemaFolder, entrySchema);
    if (!list || !entry || !usableId(id)) return std::nullopt;
    auto path = std::string(entryFolder) + id + "/";
    glib::ObjectPtr<GSettings> listSettings(g_settings_new_full(list.get(), options_.backend, nullptr));
    StringListPtr paths(g_settings_get_strv(listSettings.get(), "custom-keybindings"), g_strfreev);
    bool listed = false;
    for (gchar** at = paths.get(); at && *at; ++at)
        listed = listed || path == *at;
    if (!listed) return std::nullopt;
    glib::ObjectPtr<GSettings> entrySettings(g_settings_new_full(entry.get(), options_.backend, path.c_str()));
    return Shortcut{stringOf(entrySettings.get(), "name"), stringOf(entrySettings.get(), "command"),
                    stringOf(entrySettings.get(), "binding")};
}

} // namespace platform::ui
