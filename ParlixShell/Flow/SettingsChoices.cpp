/*
 * Joins the fixed tables below with the stored settings, the interface strings and the optional
 * callbacks into the lists the sheets show. The codes and file names in the tables are the values
 * to store, while a label is either a fixed name or an interface string looked up on the spot. A
 * callback is tested before it is called, so a list or an answer comes back even when none is set.
 * The static helpers take a finished list, which lets options and the current label come from the
 * same one.
 */
#include "ParlixShell/Flow/SettingsChoices.hpp"

#include "ParlixShell/Dictation/DictationSettings.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "ParlixShell/Translation/Translator.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <utility>

namespace parlix {
namespace {

// Views of string literals, which live as long as the program, so the tables own nothing and
// copying an entry is cheap.
struct NamedCode {
    std::string_view code;
    std::string_view name;
};

// Recognition languages after the four whose labels are interface strings.
constexpr std::array<NamedCode, 17> nativeLanguages{{
    {"es", "Español"},
    {"de", "Deutsch"},
    {"fr", "Français"},
    {"it", "Italiano"},
    {"pt", "Português"},
    {"pl", "Polski"},
    {"nl", "Nederlands"},
    {"sv", "Svenska"},
    {"cs", "Čeština"},
    {"tr", "Türkçe"},
    {"uk", "Українська"},
    {"el", "Ελληνικά"},
    {"ar", "العربية"},
    {"hi", "हिन्दी"},
    {"zh", "中文"},
    {"ja", "日本語"},
    {"ko", "한국어"},
}};

// The order here is the order of the options. English has to stay first, because targetName()
// falls back to the first entry.
constexpr std::array<NamedCode, 17> targets{{
    {"en", "English"},
    {"ru", "Русский"},
    {"he", "עברית"},
    {"es", "Español"},
    {"de", "Deutsch"},
    {"fr", "Français"},
    {"it", "Italiano"},
    {"pt", "Português"},
    {"tr", "Türkçe"},
    {"pl", "Polski"},
    {"uk", "Українська"},
    {"zh", "中文"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"ar", "العربية"},
    {"fa", "فارسی"},
    {"hi", "हिन्दी"},
}};

} // namespace

// Here label holds an interface string key, not text to show: models() turns "model.tiny" into
// words.
const std::vector<SettingsChoice>& SettingsChoices::whisperModelFiles() {
    static const std::vector<SettingsChoice> files{
        {"ggml-tiny-q5_1.bin", "model.tiny"},
        {"ggml-base-q5_1.bin", "model.base"},
        {"ggml-small-q5_1.bin", "model.small"},
        {"ggml-medium-q5_0.bin", "model.medium"},
        {"ggml-large-v3-turbo-q5_0.bin", "model.large"},
    };
    return files;
}

// The sheet builds string keys from these values, so a new mode "x" also needs the strings
// "mode.x" and "mode.x.short".
const std::array<std::string_view, 3>& SettingsChoices::recordModes() {
    static constexpr std::array<std::string_view, 3> modes{"both", "hold", "toggle"};
    return modes;
}

const std::vector<std::string>& SettingsChoices::languageCodes() {
    static const std::vector<std::string> codes = [] {
        // These four codes repeat the head of languages() and must change together with it. With
        // the 17 native languages the list has 21 values.
        std::vector<std::string> list{"", "ru", "he", "en"};
        for (const auto& language : nativeLanguages)
            list.emplace_back(language.code);
        return list;
    }();
    return codes;
}

std::vector<SettingsChoice> SettingsChoices::languages() const {
    // Automatic comes first, so pick() shows its label for a stored code that is not in the list.
    std::vector<SettingsChoice> list{
        {"", deps_.i18n.t("lang.auto")},
        {"ru", deps_.i18n.t("lang.ru")},
        {"he", deps_.i18n.t("lang.he")},
        {"en", deps_.i18n.t("lang.en")},
    };
    for (const auto& language : nativeLanguages)
        list.push_back({std::string(language.code), std::string(language.name)});
    return list;
}

std::vector<TranslateTarget> SettingsChoices::translateTargets() const {
    // Asked once before the loop, so one list cannot mix two answers about the kit.
    bool kit = deps_.kitPresent && deps_.kitPresent();
    bool whisper = !DictationSettings::read(deps_.settings).usesParakeet();
    const auto& known = Translator::languages();
    std::vector<TranslateTarget> list;
    for (const auto& target : targets) {
        // The condition groups as (English and Whisper), else (kit and known language). With a
        // Whisper model and no kit, only "en" is ready; with Parakeet and no kit, no target is.
        bool ready = target.code == "en" && whisper ? true : kit && known.contains(target.code);
        list.push_back({std::string(target.code), std::string(target.name), ready});
    }
    return list;
}

std::vector<SettingsChoice> SettingsChoices::models() const {
    // Parakeet is listed whether or not it is loaded, so the list is never empty and pick() falls
    // back to this entry.
    std::vector<SettingsChoice> list{
        {DictationSettings::parakeetModel, deps_.parakeetLabel ? deps_.parakeetLabel() : "Parakeet"}};
    if (!deps_.hasModel) return list;
    for (const auto& file : whisperModelFiles()) {
        if (deps_.hasModel(file.value)) list.push_back({file.value, deps_.i18n.t(file.label)});
    }
    return list;
}

std::optional<std::string> SettingsChoices::missingWhisperModel() const {
    if (!deps_.hasModel) return std::nullopt;
    auto model = DictationSettings::read(deps_.settings).model;
    // A stored name outside the known files is replaced before the lookup, so hasModel() is asked
    // only about a listed file or the fallback.
    if (!contains(whisperModelFiles(), model)) model = fallbackWhisperModel;
    if (deps_.hasModel(model)) return std::nullopt;
    return model;
}

std::optional<std::string> SettingsChoices::parakeetFailure() const {
    // The setting is checked too, so a failed Parakeet load is not reported while a Whisper model
    // is chosen.
    if (!deps_.parakeetFailure || !DictationSettings::read(deps_.settings).usesParakeet()) return std::nullopt;
    return deps_.parakeetFailure();
}

platform::Json SettingsChoices::options(const std::vector<SettingsChoice>& choices) {
    auto list = platform::Json::array();
    for (const auto& choice : choices)
        list.push_back({{"value", choice.value}, {"label", choice.label}});
    return list;
}

std::string SettingsChoices::pick(const std::vector<SettingsChoice>& choices, std::string_view value) {
    // The match is exact, including case: "RU" does not find "ru".
    auto found = std::ranges::find(choices, value, &SettingsChoice::value);
    if (found != choices.end()) return found->label;
    return choices.empty() ? std::string() : choices.front().label;
}

bool SettingsChoices::contains(const std::vector<SettingsChoice>& choices, std::string_view value) {
    return std::ranges::find(choices, value, &SettingsChoice::value) != choices.end();
}

std::string SettingsChoices::targetName(std::string_view code) {
    // An empty code matches no target either, so it also gives "English"; the sheet relies on this
    // for its label while translation is off.
    auto found = std::ranges::find(targets, code, &NamedCode::code);
    return std::string(found != targets.end() ? found->name : targets.front().name);
}

platform::Json SettingsChoices::targetOptions() const {
    auto list = platform::Json::array();
    for (const auto& target : translateTargets()) {
        // Only the label changes for a target that is not ready; the value is still its code.
        auto label = target.ready ? target.name : deps_.i18n.t("mt.download.option", {{"name", target.name}});
        list.push_back({{"value", target.code}, {"label", label}});
    }
    return list;
}

// Russian with English as the target gives "RU→EN"; automatic recognition without translation
// gives the automatic badge alone.
std::string SettingsChoices::badge() const {
    auto chosen = DictationSettings::read(deps_.settings);
    auto text =
        chosen.language.empty() ? deps_.i18n.t("dock.badge.auto") : platform::unicode::uppercased(chosen.language);
    if (chosen.translating()) text += "→" + platform::unicode::uppercased(chosen.translateTo);
    return text;
}

} // namespace parlix
