// GNOME's custom shortcuts written through GSettings into a memory store, against schemas of the
// same shape as the settings daemon's, compiled for the test.
#include "platform/ui/GnomeCustomShortcuts.hpp"

#include "platform/core/Files.hpp"
#include "platform/glib/GLibHandles.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TestProgram.hpp"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

using namespace platform::ui;
using Shortcut = GnomeCustomShortcuts::Shortcut;
namespace glib = platform::glib;

namespace {

// The list schema fixes its own path. The entry schema has none, which makes it relocatable: the
// one schema serves each shortcut, opened at that shortcut's folder.
constexpr const char* schemas = R"(<schemalist>
  <schema id="org.gnome.settings-daemon.plugins.media-keys" path="/org/gnome/settings-daemon/plugins/media-keys/">
    <key name="custom-keybindings" type="as"><default>[]</default></key>
  </schema>
  <schema id="org.gnome.settings-daemon.plugins.media-keys.custom-keybinding">
    <key name="name" type="s"><default>''</default></key>
    <key name="command" type="s"><default>''</default></key>
    <key name="binding" type="s"><default>''</default></key>
  </schema>
</schemalist>)";

class GnomeCustomShortcutsTest : public ::testing::Test {
protected:
    // The members are built before SetUp runs, so shortcuts is made while the folder is still
    // empty. GSettings loads the compiled schemas, not the XML, hence the compiler run; no exit
    // status or a non-zero one ends the test before its body.
    void SetUp() override {
        platform::files::writeAtomically(folder / "media-keys.gschema.xml", std::string_view(schemas));
        testsupport::TestProgram compile("/usr/bin/glib-compile-schemas", {folder.path().string()});
        auto status = compile.waitForExit(30);
        ASSERT_TRUE(status && *status == 0) << "glib-compile-schemas";
    }
    // The list as the desktop reads it, straight from the store.
    glib::ObjectPtr<GSettings> listSettings() const {
        // With a null parent only this folder is searched, so schemas installed on the machine
        // cannot take the place of the test's own.
        std::unique_ptr<GSettingsSchemaSource, SourceUnref> source(
            g_settings_schema_source_new_from_directory(folder.path().c_str(), nullptr, FALSE, nullptr));
        std::unique_ptr<GSettingsSchema, SchemaUnref> schema(
            g_settings_schema_source_lookup(source.get(), GnomeCustomShortcuts::listSchema, FALSE));
        // The null path means the one fixed in the schema. Going through the same backend as
        // shortcuts is what lets the test see its writes.
        return glib::ObjectPtr<GSettings>(g_settings_new_full(schema.get(), backend.get(), nullptr));
    }
    std::vector<std::string> listed() const {
        auto settings = listSettings();
        // The call returns a new null-terminated array. g_strfreev frees the strings along with
        // it, so they are copied into result first.
        std::unique_ptr<gchar*, decltype(&g_strfreev)> paths(g_settings_get_strv(settings.get(), "custom-keybindings"),
                                                             g_strfreev);
        std::vector<std::string> result;
        for (gchar** at = paths.get(); *at; ++at)
            result.emplace_back(*at);
        return result;
    }
    void list(std::vector<const char*> paths) const {
        // g_settings_set_strv finds the end by a null pointer, not by a count, and replaces the
        // whole list.
        paths.push_back(nullptr);
        g_settings_set_strv(listSettings().get(), "custom-keybindings", paths.data());
    }

    struct SourceUnref {
        void operator()(GSettingsSchemaSource* source) const { g_settings_schema_source_unref(source); }
    };
    struct SchemaUnref {
        void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
    };
    // Order matters: shortcuts is initialised from folder and backend, so both are declared above
    // it and destroyed after it.
    testsupport::TempDir folder;
    glib::ObjectPtr<GSettingsBackend> backend{g_memory_settings_backend_new()};
    GnomeCustomShortcuts shortcuts{{.schemaFolder = folder.path(), .backend = backend.get()}};
};

// GSettings paths must end with a slash, so the id parlix becomes a folder under entryFolder.
const std::string entry = std::string(GnomeCustomShortcuts::entryFolder) + "parlix/";

} // namespace

TEST_F(GnomeCustomShortcutsTest, AShortcutIsWrittenAndListedBesideTheUsersOwnOnce) {
    const char* own = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";
    list({own});
    ASSERT_TRUE(shortcuts.available());
    Shortcut toggle{"Parlix", "/opt/parlix/bin/parlix --toggle", "<Super><Shift>d"};
    ASSERT_TRUE(shortcuts.put("parlix", toggle));
    EXPECT_EQ(listed(), (std::vector<std::string>{own, entry}));
    auto stored = shortcuts.get("parlix");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->command, toggle.command);
    EXPECT_EQ(stored->binding, toggle.binding);
    EXPECT_EQ(stored->name, toggle.name);

    // Again with another key: the same entry changes, the list does not grow.
    ASSERT_TRUE(shortcuts.put("parlix", {"Parlix", toggle.command, "<Alt>space"}));
    EXPECT_EQ(listed(), (std::vector<std::string>{own, entry}));
    EXPECT_EQ(shortcuts.get("parlix")->binding, "<Alt>space");
}

TEST_F(GnomeCustomShortcutsTest, WithoutTheSchemasOrWithABadIdNothingIsWritten) {
    // Joined the way entry is, the first id would put an extra slash inside the path, and the
    // empty one would leave two slashes in a row, which GSettings does not accept.
    EXPECT_FALSE(shortcuts.put("../parlix", {"Parlix", "x", "<Super>d"}));
    EXPECT_FALSE(shortcuts.put("", {"Parlix", "x", "<Super>d"}));
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(shortcuts.get("parlix")) << "not listed";

    // The backend is the same as before, so the lack of compiled schemas is the only difference.
    testsupport::TempDir empty;
    GnomeCustomShortcuts elsewhere({.schemaFolder = empty.path(), .backend = backend.get()});
    EXPECT_FALSE(elsewhere.available());
    EXPECT_FALSE(elsewhere.put("parlix", {"Parlix", "x", "<Super>d"}));
}
