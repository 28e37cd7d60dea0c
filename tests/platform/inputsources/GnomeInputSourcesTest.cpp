// GNOME's input sources read from its settings schema over a memory backend: the configured
// list, the one in use from the most-recently-used list, and no switch claimed.
#define G_SETTINGS_ENABLE_BACKEND
#include "platform/inputsources/GnomeInputSources.hpp"

#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using platform::glib::ObjectPtr;
using platform::inputsources::GnomeInputSources;
using Pairs = std::vector<std::pair<const char*, const char*>>;

// Ending the builder gives a floating reference, which `g_settings_set_value` takes over in `set`,
// so nobody unrefs the result here. The element type is named up front, so an empty `pairs` still
// makes a valid empty `a(ss)`.
GVariant* list(const Pairs& pairs) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ss)"));
    for (auto [type, value] : pairs)
        g_variant_builder_add(&builder, "(ss)", type, value);
    return g_variant_builder_end(&builder);
}

class GnomeInputSourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        GSettingsSchemaSource* installed = g_settings_schema_source_get_default();
        // The default source is null where no schemas are installed at all, hence the guard. TRUE
        // also searches the parent sources. The lookup returns a reference that `TearDown` gives
        // back.
        schema_ = installed ? g_settings_schema_source_lookup(installed, GnomeInputSources::schemaId, TRUE) : nullptr;
        // Looking the schema up first matters because GLib aborts the program when settings are
        // opened for a schema it does not have. A skip leaves `writer_` and `sources_` null; the
        // test body is not run then, but `TearDown` still is.
        if (!schema_) GTEST_SKIP() << "GNOME's input-source schema is not installed";
        ObjectPtr<GSettingsBackend> backend(g_memory_settings_backend_new());
        // Both settings objects sit on the same memory backend, so what `writer_` sets is what
        // `sources_` reads, and the user's real settings are neither read nor changed.
        writer_.reset(g_settings_new_full(schema_, backend.get(), nullptr));
        sources_ = std::make_unique<GnomeInputSources>(
            ObjectPtr<GSettings>(g_settings_new_full(schema_, backend.get(), nullptr)));
    }
    void TearDown() override {
        if (schema_) g_settings_schema_unref(schema_);
    }
    void set(const char* key, const Pairs& pairs) {
        ASSERT_TRUE(g_settings_set_value(writer_.get(), key, list(pairs)));
    }

    GSettingsSchema* schema_ = nullptr;
    ObjectPtr<GSettings> writer_;
    std::unique_ptr<GnomeInputSources> sources_;
};

} // namespace

TEST_F(GnomeInputSourcesTest, TheConfiguredSourcesInTheUsersOrder) {
    set("sources", {{"xkb", "us"}, {"xkb", "ru+phonetic"}, {"ibus", "anthy"}});
    EXPECT_TRUE(sources_->hasSources());
    auto enabled = sources_->enabledInputSources();
    ASSERT_EQ(enabled.size(), 3u);
    EXPECT_EQ(enabled[0].id, "gnome.xkb.us");
    EXPECT_EQ(enabled[1].id, "gnome.xkb.ru+phonetic");
    EXPECT_EQ(enabled[1].localizedName, "ru+phonetic");
    EXPECT_EQ(enabled[1].languages, std::vector<std::string>{"ru"}) << "the variant does not hide the layout";
    EXPECT_EQ(enabled[2].id, "gnome.ibus.anthy");
    EXPECT_TRUE(enabled[2].languages.empty()) << "an input method's language is not guessed";
    for (const auto& source : enabled) {
        EXPECT_EQ(source.category, platform::inputsources::keyboardInputSourceCategory);
        EXPECT_TRUE(source.isEnabled && source.isSelectCapable);
    }
}

TEST_F(GnomeInputSourcesTest, TheSourceInUseIsTheMostRecentOneStillConfigured) {
    struct Case {
        const char* name;
        Pairs mru;
        std::string current;
    };
    set("sources", {{"xkb", "us"}, {"xkb", "ru"}, {"xkb", "ua"}});
    // The rows run in order against the same `sources_`, so each answer must follow the newest
    // `mru-sources`. In the last row `de` is not configured and is passed over, which leaves `ua`,
    // the next entry, ahead of `us`.
    for (const auto& c :
         {Case{"before the first switch", {}, "gnome.xkb.us"},
          Case{"after switching", {{"xkb", "ru"}, {"xkb", "us"}}, "gnome.xkb.ru"},
          Case{"a removed source first", {{"xkb", "de"}, {"xkb", "ua"}, {"xkb", "us"}}, "gnome.xkb.ua"}}) {
        SCOPED_TRACE(c.name);
        set("mru-sources", c.mru);
        auto current = sources_->currentKeyboardInputSource();
        ASSERT_TRUE(current);
        EXPECT_EQ(current->id, c.current);
    }
}

TEST_F(GnomeInputSourcesTest, NoSourcesNoCurrentAndNoSwitchClaimed) {
    set("sources", {});
    set("mru-sources", {{"xkb", "ru"}});
    EXPECT_FALSE(sources_->hasSources());
    // The recent list still names `ru`, but with nothing configured that entry does not count.
    EXPECT_FALSE(sources_->currentKeyboardInputSource());
    set("sources", {{"xkb", "us"}, {"xkb", "ru"}});
    EXPECT_FALSE(sources_->select("gnome.xkb.us")) << "the Shell takes no switch from another program";
}
