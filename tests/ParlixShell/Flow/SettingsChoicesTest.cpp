/*
 * Checks how SettingsChoices turns settings into the lists, labels and badge that the user sees.
 * It is asked through callbacks whether the translation kit is there and which model files exist;
 * here they read two fixture members, so a test can change the answers midway. Settings are
 * changed directly in the home, and the same choices object is then asked again, which shows that
 * its answers follow the current state.
 */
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
    // Takes effect at once for the existing choices object, because its callbacks read these
    // members on each call.
    void useSources(bool kit, std::set<std::string> files) {
        kitPresent = kit;
        modelFiles = std::move(files);
    }
    // The codes of the targets that can be used without a download, in list order.
    std::vector<std::string> readyCodes() {
        std::vector<std::string> codes;
        for (const auto& target : choices.translateTargets())
            if (target.ready) codes.push_back(target.code);
        return codes;
    }

    testsupport::ParlixHome home;
    bool kitPresent = false;
    std::set<std::string> modelFiles;
    SettingsChoices choices{{
        .settings = home.settings,
        .i18n = home.i18n,
        .kitPresent = [this] { return kitPresent; },
        .parakeetLabel = [] { return std::string("Parakeet (ready)"); },
        .hasModel = [this](const std::string& name) { return modelFiles.contains(name); },
    }};
};

} // namespace

TEST_F(SettingsChoicesTest, BadgeShowsTheLanguageAndTheTarget) {
    struct Case {
        const char* language;
        const char* target;
        std::string badge;
    };
    // The word for automatic detection depends on the interface language, so it is looked up
    // rather than written out. Codes appear in capitals, and the arrow part is added only with a
    // target: "ru" and "en" give RU→EN, "uk" alone gives UK.
    auto automatic = home.i18n.t("dock.badge.auto");
    for (const auto& c : {Case{"", "", automatic}, Case{"ru", "en", "RU→EN"}, Case{"", "de", automatic + "→DE"},
                          Case{"uk", "", "UK"}}) {
        home.settings.set("language", c.language);
        home.settings.set("translate_to", c.target);
        EXPECT_EQ(choices.badge(), c.badge) << c.language << "/" << c.target;
    }
}

TEST_F(SettingsChoicesTest, PickFallsBackToTheFirstLabel) {
    auto languages = choices.languages();
    // Twenty languages, plus automatic detection in front with an empty value.
    ASSERT_EQ(languages.size(), 21u);
    EXPECT_EQ(languages.front().value, "");
    EXPECT_EQ(languages.back(), (SettingsChoice{"ko", "한국어"}));
    EXPECT_EQ(SettingsChoices::pick(languages, "ru"), home.i18n.t("lang.ru"));
    // An unknown value gets the label of the first entry, here automatic detection. With an empty
    // list there is no entry to fall back on, and the result is an empty string.
    EXPECT_EQ(SettingsChoices::pick(languages, "xx"), home.i18n.t("lang.auto"));
    EXPECT_EQ(SettingsChoices::pick({}, "ru"), "");
    EXPECT_EQ(SettingsChoices::options({{"a", "A"}}), Json::parse(R"([{"value":"a","label":"A"}])"));
}

TEST_F(SettingsChoicesTest, TargetNamesFallBackToEnglish) {
    EXPECT_EQ(SettingsChoices::targetName("fa"), "فارسی");
    // A code that is not among the targets is named like the default target, as is an empty one.
    EXPECT_EQ(SettingsChoices::targetName("nl"), "English");
    EXPECT_EQ(SettingsChoices::targetName(""), "English");
    EXPECT_EQ(choices.translateTargets().size(), 17u);
}

TEST_F(SettingsChoicesTest, ReadinessFollowsTheEngineAndTheKit) {
    // Parakeet without the kit: nothing is ready, every target offers the download.
    EXPECT_TRUE(readyCodes().empty());
    auto options = choices.targetOptions();
    ASSERT_EQ(options.size(), 17u);
    // Index 4 is German. As it is not ready, its name is wrapped in the download text, while the
    // value stays the plain code.
    EXPECT_EQ(options[4], Json({{"value", "de"}, {"label", home.i18n.t("mt.download.option", {{"name", "Deutsch"}})}}));

    // A whisper model translates into English by itself.
    home.settings.set("model", "ggml-small-q5_1.bin");
    // No model file is present at this point, so readiness follows the chosen model, not the files
    // on disk.
    EXPECT_EQ(readyCodes(), std::vector<std::string>{"en"});
    EXPECT_EQ(choices.targetOptions()[0], Json({{"value", "en"}, {"label", "English"}}));

    // With the kit every target is ready.
    useSources(true, {});
    home.settings.set("model", "parakeet");
    EXPECT_EQ(readyCodes().size(), 17u);
}

TEST_F(SettingsChoicesTest, ModelsListParakeetAndTheWhisperFilesFound) {
    // Parakeet is listed even when no whisper file exists, with the label supplied by the
    // callback.
    EXPECT_EQ(choices.models(), (std::vector<SettingsChoice>{{"parakeet", "Parakeet (ready)"}}));
    useSources(false, {"ggml-small-q5_1.bin"});
    EXPECT_EQ(choices.models(), (std::vector<SettingsChoice>{{"parakeet", "Parakeet (ready)"},
                                                             {"ggml-small-q5_1.bin", home.i18n.t("model.small")}}));
    useSources(false,
               {"ggml-large-v3-turbo-q5_0.bin", "ggml-base-q5_1.bin", "ggml-tiny-q5_1.bin", "ggml-small-q5_1.bin"});
    // The set hands out names alphabetically, which would put base first and tiny last. The
    // expected order runs by model size instead, so it must come from SettingsChoices: Parakeet,
    // tiny, base, small, large.
    auto models = choices.models();
    ASSERT_EQ(models.size(), 5u);
    EXPECT_EQ(models[1].value, "ggml-tiny-q5_1.bin");
    EXPECT_EQ(models[3].label, home.i18n.t("model.small"));
    // Each whisper model reads as its own: the labels differ and name the model's size.
    for (const auto& [index, size] : std::vector<std::pair<std::size_t, std::string>>{
             {1, "(tiny)"}, {2, "(base)"}, {3, "(small)"}, {4, "(large-v3-turbo)"}}) {
        SCOPED_TRACE(models[index].value);
        EXPECT_NE(models[index].label.find(size), std::string::npos) << models[index].label;
    }
    EXPECT_EQ(models[4], (SettingsChoice{"ggml-large-v3-turbo-q5_0.bin", home.i18n.t("model.large")}));
}
