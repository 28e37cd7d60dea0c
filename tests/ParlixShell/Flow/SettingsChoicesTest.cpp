#include "ParlixShell/Flow/SettingsChoices.hpp"

#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "platform/core/Json.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace parlix;
using platform::Json;

namespace {

class SettingsChoicesTest : public ::testing::Test {
protected:
    SettingsChoicesTest() { useSources(false, {}); }
    ~SettingsChoicesTest() override { SettingsChoices::configure({}); }

    void useSources(bool kit, std::set<std::string> files) {
        SettingsChoices::configure({
            .parakeetLabel = [] { return std::string("Parakeet (ready)"); },
            .hasModel = [files](const std::string& name) { return files.contains(name); },
            .kitPresent = [kit] { return kit; },
        });
    }
    std::vector<std::string> readyCodes() {
        std::vector<std::string> codes;
        for (const auto& target : SettingsChoices::translateTargets())
            if (target.ready) codes.push_back(target.code);
        return codes;
    }

    testsupport::ParlixHome home;
};

} // namespace

TEST_F(SettingsChoicesTest, BadgeShowsTheLanguageAndTheTarget) {
    struct Case {
        const char* language;
        const char* target;
        std::string badge;
    };
    auto automatic = I18n::t("dock.badge.auto");
    for (const auto& c : {Case{"", "", automatic}, Case{"ru", "en", "RU→EN"}, Case{"", "de", automatic + "→DE"},
                          Case{"uk", "", "UK"}}) {
        Settings::set("language", c.language);
        Settings::set("translate_to", c.target);
        EXPECT_EQ(SettingsChoices::badge(), c.badge) << c.language << "/" << c.target;
    }
}

TEST_F(SettingsChoicesTest, PickFallsBackToTheFirstLabel) {
    auto languages = SettingsChoices::languages();
    ASSERT_EQ(languages.size(), 21u);
    EXPECT_EQ(languages.front().value, "");
    EXPECT_EQ(languages.back(), (SettingsChoice{"ko", "한국어"}));
    EXPECT_EQ(SettingsChoices::pick(languages, "ru"), I18n::t("lang.ru"));
    EXPECT_EQ(SettingsChoices::pick(languages, "xx"), I18n::t("lang.auto"));
    EXPECT_EQ(SettingsChoices::pick({}, "ru"), "");
    EXPECT_EQ(SettingsChoices::options({{"a", "A"}}), Json::parse(R"([{"value":"a","label":"A"}])"));
}

TEST_F(SettingsChoicesTest, TargetNamesFallBackToEnglish) {
    EXPECT_EQ(SettingsChoices::targetName("fa"), "فارسی");
    EXPECT_EQ(SettingsChoices::targetName("nl"), "English");
    EXPECT_EQ(SettingsChoices::targetName(""), "English");
    EXPECT_EQ(SettingsChoices::translateTargets().size(), 17u);
}

TEST_F(SettingsChoicesTest, ReadinessFollowsTheEngineAndTheKit) {
    // Parakeet without the kit: nothing is ready, every target offers the download.
    EXPECT_TRUE(readyCodes().empty());
    auto options = SettingsChoices::targetOptions();
    ASSERT_EQ(options.size(), 17u);
    EXPECT_EQ(options[4], Json({{"value", "de"}, {"label", I18n::t("mt.download.option", {{"name", "Deutsch"}})}}));

    // A whisper model translates into English by itself.
    Settings::set("model", "ggml-small-q5_1.bin");
    EXPECT_EQ(readyCodes(), std::vector<std::string>{"en"});
    EXPECT_EQ(SettingsChoices::targetOptions()[0], Json({{"value", "en"}, {"label", "English"}}));

    // With the kit every target is ready.
    useSources(true, {});
    Settings::set("model", "parakeet");
    EXPECT_EQ(readyCodes().size(), 17u);
}

TEST_F(SettingsChoicesTest, ModelsListParakeetAndTheWhisperFilesFound) {
    EXPECT_EQ(SettingsChoices::models(), (std::vector<SettingsChoice>{{"parakeet", "Parakeet (ready)"}}));
    useSources(false, {"ggml-small-q5_1.bin"});
    EXPECT_EQ(SettingsChoices::models(),
              (std::vector<SettingsChoice>{{"parakeet", "Parakeet (ready)"},
                                           {"ggml-small-q5_1.bin", I18n::t("model.small")}}));
    useSources(false,
               {"ggml-large-v3-turbo-q5_0.bin", "ggml-base-q5_1.bin", "ggml-tiny-q5_1.bin", "ggml-small-q5_1.bin"});
    auto models = SettingsChoices::models();
    ASSERT_EQ(models.size(), 5u);
    EXPECT_EQ(models[1].value, "ggml-tiny-q5_1.bin");
    EXPECT_EQ(models[3].label, I18n::t("model.small"));
    EXPECT_EQ(models[4], (SettingsChoice{"ggml-large-v3-turbo-q5_0.bin", I18n::t("model.large")}));
}
