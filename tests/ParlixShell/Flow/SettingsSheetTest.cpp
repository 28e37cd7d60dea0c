/*
 * Checks the rows that SettingsSheet builds for the settings page and for the smaller language
 * sheet. The rows are JSON made afresh from the settings, the texts and a SettingsChoices object,
 * so tests change a setting or the interface language and build the tree again. Many checks
 * address rows by position, and a stored translation target adds a row near the top that shifts
 * the others. The full tree for an empty home is compared with a golden file, and the other tests
 * cover single departures from it.
 */
#include "ParlixShell/Flow/SettingsSheet.hpp"

#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"
#include "tests/support/BuildLocations.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>

using namespace parlix;
using platform::Json;

namespace {

class SettingsSheetTest : public ::testing::Test {
protected:
    // Reduces rows to their keys, so that a test can compare which rows there are and in what
    // order.
    static std::vector<std::string> keys(const Json& rows) {
        std::vector<std::string> list;
        for (const auto& row : rows)
            list.push_back(row.at("key"));
        return list;
    }

    testsupport::ParlixHome home;
    // The plainest surroundings: no translation kit and no whisper file. The sheet below refers to
    // this object, so it has to be declared first.
    SettingsChoices choices{{.settings = home.settings,
                             .i18n = home.i18n,
                             .kitPresent = [] { return false; },
                             .parakeetLabel = [] { return std::string("Parakeet"); },
                             .hasModel = [](const std::string&) { return false; }}};
    SettingsSheet sheet{{.settings = home.settings, .i18n = home.i18n, .vault = home.vault, .choices = choices}};
};

} // namespace

TEST_F(SettingsSheetTest, TreeOnAnEmptyHomeMatchesTheGolden) {
    auto golden = Json::parse(
        platform::files::readText(testsupport::sourceTree() / "tests/ParlixShell/Flow/golden/settings-tree.json"));
    auto tree = sheet.tree();
    // The folder row shows a path below the temporary HOME.
    ASSERT_EQ(tree[5].at("key"), "dictation_dir");
    // The real path changes with each temporary home, so a fixed text takes its place on both
    // sides of the comparison.
    tree[5]["valueLabel"] = "<folder>";
    EXPECT_EQ(tree, golden) << tree.dump(2);
}

TEST_F(SettingsSheetTest, TranslatingAddsTheTargetRowAndRetitlesTheLanguage) {
    home.settings.set("translate_to", "de");
    auto tree = sheet.tree();
    // With a target, "translate_to" comes in at index 1 and the later rows move down by one:
    // "language" goes from 1 to 2 and "model" from 2 to 3.
    EXPECT_EQ(keys(tree),
              (std::vector<std::string>{"translate_mode", "translate_to", "language", "model", "trigger", "record_mode",
                                        "dictation_dir", "archive_lock", "island_place", "ui_language"}));
    EXPECT_EQ(tree[0].at("value"), "on");
    EXPECT_EQ(tree[0].at("valueLabel"), home.i18n.t("translate.value.on", {{"target", "Deutsch"}}));
    EXPECT_EQ(tree[1].at("valueLabel"), "Deutsch");
    EXPECT_EQ(tree[1].at("options").size(), 17u);
    // While translating, the title speaks of the source language, to set this row apart from the
    // target above it.
    EXPECT_EQ(tree[2].at("title"), home.i18n.t("menu.language.source"));
    EXPECT_EQ(choices.badge(), home.i18n.t("dock.badge.auto") + "→DE");
}

TEST_F(SettingsSheetTest, LanguageTreeHasChipsAndTheTargetOnlyWhileTranslating) {
    auto rows = sheet.languageTree();
    EXPECT_EQ(keys(rows), (std::vector<std::string>{"translate_mode", "language"}));
    // The small sheet shows the mode as bare options, without the title and value label that the
    // full tree gives it.
    EXPECT_FALSE(rows[0].contains("title"));
    EXPECT_FALSE(rows[0].contains("valueLabel"));
    // With no target stored, the option to translate names English, the default.
    EXPECT_EQ(rows[0].at("options")[1].at("label"), home.i18n.t("translate.value.on", {{"target", "English"}}));
    home.settings.set("translate_to", "fr");
    // The target row comes last here, whereas the full tree puts it right after the mode.
    EXPECT_EQ(keys(sheet.languageTree()), (std::vector<std::string>{"translate_mode", "language", "translate_to"}));
}

TEST_F(SettingsSheetTest, StoredValuesOutsideTheOptionsStillShow) {
    // Written as raw JSON, so values the page could not store get into the file. No target is set,
    // so the positions without "translate_to" apply.
    home.writeSettings(R"({"record_mode": "press", "island_anchor": "top", "mouse_button": 7, "model": "x.bin"})");
    auto tree = sheet.tree();
    EXPECT_EQ(tree[2].at("value"), "x.bin");
    // The unknown model stays as the row's value, but the label tells what is really in use:
    // Parakeet, with the small whisper file missing.
    EXPECT_EQ(tree[2].at("valueLabel"), "Parakeet · ggml-small-q5_1.bin missing");
    // Button 7 matches no known trigger, so the default one is shown.
    EXPECT_EQ(tree[3].at("value"), "Mouse 4 ←");
    // The text key is built from the stored mode, and a key without a text is shown as it is.
    EXPECT_EQ(tree[4].at("valueLabel"), "mode.press.short");
    // An unknown anchor is labelled as the bottom right corner.
    EXPECT_EQ(tree[7].at("valueLabel"), home.i18n.t("place.anchor.bottom_right"));
}

TEST_F(SettingsSheetTest, SwitchingTheInterfaceLanguageRelabelsTheTree) {
    auto before = sheet.tree();
    // Picks whichever of the two languages is not in use, so the titles must change whatever
    // language the home starts with.
    auto other = home.i18n.currentCode() == "ru" ? "en" : "ru";
    ASSERT_TRUE(home.i18n.set(other));
    auto after = sheet.tree();
    EXPECT_NE(before[0].at("title"), after[0].at("title"));
    EXPECT_EQ(after[8].at("value"), other);
}

TEST(SettingsSheetModelRow, SaysWhichWhisperModelFileDictationMisses) {
    struct Case {
        const char* model;
        std::set<std::string> present;
        const char* label;
        // Empty unless a case gives a reason, so most cases can leave it out.
        std::optional<std::string> parakeetFailure = {};
    };
    for (const Case& c : {
             // Even with Parakeet chosen, the small whisper file is expected and its absence is
             // reported. When a whisper model is chosen, the label names that model's own file
             // instead, as in the third case.
             Case{"parakeet", {}, "Parakeet · ggml-small-q5_1.bin missing"},
             Case{"parakeet", {"ggml-small-q5_1.bin"}, "Parakeet"},
             Case{"ggml-tiny-q5_1.bin", {"ggml-small-q5_1.bin"}, "Parakeet · ggml-tiny-q5_1.bin missing"},
             Case{"ggml-tiny-q5_1.bin", {"ggml-tiny-q5_1.bin"}, "Fastest (tiny)"},
             // A failed Parakeet load says why and how to retry, while Parakeet is the choice.
             Case{"parakeet",
                  {"ggml-small-q5_1.bin"},
                  "Parakeet · битая модель — choose Parakeet again to retry",
                  "битая модель"},
             Case{"ggml-tiny-q5_1.bin", {"ggml-tiny-q5_1.bin"}, "Fastest (tiny)", "битая модель"},
         }) {
        // A new home for each case, so no model setting carries over.
        testsupport::ParlixHome home;
        home.settings.set("model", c.model);
        SettingsChoices choices{{.settings = home.settings,
                                 .i18n = home.i18n,
                                 .parakeetLabel = [] { return std::string("Parakeet"); },
                                 .hasModel = [&c](const std::string& name) { return c.present.contains(name); },
                                 .parakeetFailure = [&c] { return c.parakeetFailure; }}};
        SettingsSheet sheet{{.settings = home.settings, .i18n = home.i18n, .vault = home.vault, .choices = choices}};
        // No translation target is stored, so the model row is at index 2.
        EXPECT_EQ(sheet.tree()[2].at("valueLabel"), c.label) << c.model;
    }
}

TEST_F(SettingsSheetTest, TheCommandRowComesLastAndOnlyWithACommand) {
    // The fixture's sheet was given no command, so the row is left out rather than shown empty.
    EXPECT_NE(keys(sheet.tree()).back(), "trigger_command");
    // A second sheet on the same settings and choices; the command is the one difference between
    // the two.
    SettingsSheet withCommand{{.settings = home.settings,
                               .i18n = home.i18n,
                               .vault = home.vault,
                               .choices = choices,
                               .triggerCommand = "/usr/bin/parlix --toggle"}};
    auto row = withCommand.tree().back();
    EXPECT_EQ(row.at("key"), "trigger_command");
    EXPECT_EQ(row.at("title"), home.i18n.t("trigger.command"));
    EXPECT_EQ(row.at("valueLabel"), "/usr/bin/parlix --toggle");
    EXPECT_FALSE(row.contains("options")) << "a plain row: a click sends its key";
}
