/*
 * Checks how the interface language is chosen and how texts are looked up in it. The choice goes
 * from the stored setting, through the settings of other installations, to the language
 * preferences in the environment, and ends at English. Lookup goes from the chosen language to
 * English and then to the key itself. The fixture's home supplies the settings and the I18n object
 * under test; tests that need a fresh choice build another I18n over the same settings.
 */
#include "ParlixShell/Services/I18n.hpp"

#include "ParlixShell/Services/AppIdentity.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Paths.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"

#include <gtest/gtest.h>

using parlix::I18n;
using parlix::Settings;
using platform::Environment;

namespace {

class I18nTest : public ::testing::Test {
protected:
    // Writes the settings file of another installation of the application.
    void writeOtherInstallation(const std::string& name, const std::string& text) {
        // Installations are sibling folders under the application support directory, told apart by
        // the application name.
        auto folder = platform::paths::applicationSupportDirectory() / name;
        platform::files::createDirectories(folder);
        platform::files::writeAtomically(folder / "settings.json", text);
    }
    testsupport::ParlixHome home;
    I18n& i18n = home.i18n;
};

TEST_F(I18nTest, LookupFallsBackFromLanguageToEnglishToTheKey) {
    EXPECT_EQ(i18n.currentCode(), "en");
    // A key found in no table comes back unchanged, with or without placeholder values.
    EXPECT_EQ(i18n.t("mode.xyz.short"), "mode.xyz.short");
    EXPECT_EQ(i18n.t("mode.xyz.short", {{"target", "x"}}), "mode.xyz.short");
    EXPECT_EQ(i18n.t("translate.value.on"), "Translation → {target}");
    EXPECT_EQ(i18n.t("mt.download.later"), "Later"); // from the second table
    ASSERT_TRUE(i18n.set("de"));
    EXPECT_EQ(i18n.t("dock.cancel"), "Abbrechen");
    EXPECT_EQ(i18n.t("menu.tape"), "Voice memo"); // English and Russian only
    EXPECT_EQ(i18n.t("mic.opening"), "Opening the microphone…");
    ASSERT_TRUE(i18n.set("ru"));
    EXPECT_EQ(i18n.t("menu.tape"), "Диктофон");
}

TEST_F(I18nTest, PlaceholdersAreFilledOnceAndOnlyWhenGiven) {
    EXPECT_EQ(i18n.t("translate.value.on", {{"target", "Deutsch"}}), "Translation → Deutsch");
    EXPECT_EQ(i18n.t("history.hidden", {{"shown", "50"}}), "Showing the last 50, {hidden} more in history.json");
    // The value given for "shown" is itself "{hidden}". It must stay as it is while the real
    // {hidden} becomes 3, so inserted text is not searched for placeholders again.
    EXPECT_EQ(i18n.t("history.hidden", {{"shown", "{hidden}"}, {"hidden", "3"}}),
              "Showing the last {hidden}, 3 more in history.json");
    EXPECT_EQ(i18n.t("model.downloading.body", {{"name", "A"}, {"mb", "7"}, {"unused", "x"}}),
              "A — 7 MB. The feature starts working once it is downloaded.");
}

TEST_F(I18nTest, AStoredCodeThatIsNoInterfaceLanguageIsKept) {
    home.writeSettings(R"({"ui_language": "xq"})");
    // The unknown code is reported as stored, while the texts come out in English and the code
    // serves as its own name.
    EXPECT_EQ(i18n.currentCode(), "xq");
    EXPECT_EQ(i18n.t("dock.cancel"), "Cancel");
    EXPECT_EQ(I18n::name("xq"), "xq");
    EXPECT_EQ(I18n::name("he"), "עברית");
}

TEST_F(I18nTest, SettingTheLanguageStoresOnlyRealChanges) {
    home.writeSettings(R"({"ui_language": "ru"})");
    // The hand-written text is not laid out as the store writes it, so even a rewrite with equal
    // values would change the bytes and show up in the comparison.
    auto before = platform::files::readText(home.settingsFile());
    // "ru" is refused because it is already the choice, "nl" because it is not an interface
    // language.
    EXPECT_FALSE(i18n.set("ru"));
    EXPECT_FALSE(i18n.set("nl"));
    EXPECT_EQ(platform::files::readText(home.settingsFile()), before);
    EXPECT_TRUE(i18n.set("he"));
    EXPECT_EQ(i18n.currentCode(), "he");
    EXPECT_EQ(Settings(home.settingsFile()).string("ui_language", ""), "he");
}

TEST_F(I18nTest, AnotherInstallationsChoiceComesBeforeTheSystemLanguage) {
    Environment::ScopedOverride language("LANGUAGE", "fr_FR");
    struct Case {
        const char* beta;
        const char* dev;
        const char* expected;
    };
    // Beta is asked before Dev, so "de" wins over "ja" in the first row. An unusable answer passes
    // the question on: "nl" in Beta leads to "ja" in Dev. When neither gives a language, because
    // of an empty string, broken JSON, a root that is not an object or a number as the value,
    // LANGUAGE decides and fr_FR gives "fr".
    const Case cases[] = {
        {R"({"ui_language": "de"})", R"({"ui_language": "ja"})", "de"},
        {R"({"ui_language": "nl"})", R"({"ui_language": "ja"})", "ja"}, // not an interface language
        {R"({"ui_language": ""})", "not json", "fr"},
        {R"(["ui_language", "de"])", R"({"ui_language": 7})", "fr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        writeOtherInstallation("Parlix Beta", c.beta);
        writeOtherInstallation("Parlix Dev", c.dev);
        EXPECT_EQ(I18n(home.settings).currentCode(), c.expected); // chosen anew, as in a new process
    }
}

TEST_F(I18nTest, TheRunningInstallationIsNotConsultedAsAnother) {
    // With the application now named "Parlix Beta", the only settings written so far are its own,
    // so there is no other installation to copy from. The folder "Parlix" then counts as another
    // one and supplies "ko".
    parlix::setAppName("Parlix Beta");
    writeOtherInstallation("Parlix Beta", R"({"ui_language": "de"})");
    EXPECT_EQ(I18n::languageOfWorkingCopy(), std::nullopt);
    writeOtherInstallation("Parlix", R"({"ui_language": "ko"})");
    EXPECT_EQ(I18n::languageOfWorkingCopy(), "ko");
}

TEST_F(I18nTest, SystemLanguageTakesTheFirstUsablePreference) {
    // Region, script and letter case do not matter: "zh-Hans-CN" gives "zh" and "EN-gb" gives
    // "en". Kazakh, Kyrgyz and Belarusian lead to Russian at their own place in the list, so "ky"
    // before "fr" gives "ru". Entries without an interface language, such as "nl" or an empty one,
    // are skipped, and an exhausted list gives "en".
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"kk-KZ", "en-US"}, "ru"},    {{"pt-BR"}, "pt"}, {{"nl-NL"}, "en"},    {{"zh-Hans-CN"}, "zh"},
        {{"nl", "BE-BY", "de"}, "ru"}, {{"EN-gb"}, "en"}, {{"ky", "fr"}, "ru"}, {{}, "en"},
        {{"", "uk-UA"}, "uk"},
    };
    for (const auto& [preferred, expected] : cases) {
        EXPECT_EQ(I18n::systemLanguage(preferred), expected) << (preferred.empty() ? "" : preferred.front());
    }
}

TEST_F(I18nTest, PreferredLanguagesComeFromTheLocaleVariables) {
    {
        // LANGUAGE is a colon-separated list whose empty and "C" entries drop out. LC_MESSAGES
        // follows it without encoding and modifier, and since it is set, LANG adds nothing:
        // "de-DE" is missing from the result.
        Environment::ScopedOverride language("LANGUAGE", "kk_KZ:en_US::C");
        Environment::ScopedOverride messages("LC_MESSAGES", "pt_BR.UTF-8@euro");
        Environment::ScopedOverride lang("LANG", "de_DE.UTF-8");
        EXPECT_EQ(I18n::preferredLanguages(), (std::vector<std::string>{"kk-KZ", "en-US", "pt-BR"}));
        EXPECT_EQ(i18n.currentCode(), "ru");
    }
    // The overrides of the inner block have ended, so LANG is the one set here, and the C locale
    // names no language even with an encoding attached.
    Environment::ScopedOverride lang("LANG", "C.UTF-8");
    EXPECT_TRUE(I18n::preferredLanguages().empty());
}

} // namespace
