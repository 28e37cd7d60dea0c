#include "ParlixShell/Flow/SettingsSheet.hpp"

#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "ParlixShell/Services/Vault.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace parlix {
namespace {

using platform::Json;

std::string t(const std::string& key) { return I18n::t(key); }

// What every row reads: the translation target decides several titles and labels.
struct Context {
    std::string target = Settings::string("translate_to", "");
    bool translating = !target.empty();
    std::string targetName = SettingsChoices::targetName(target);
};

std::string translatingValue(const Context& context) { return context.translating ? "on" : ""; }

std::string translatingLabel(const std::string& targetName) {
    return I18n::t("translate.value.on", {{"target", targetName}});
}

Json translateModeRow(const Context& context) {
    return {
        {"key", "translate_mode"},
        {"title", t("menu.translate")},
        {"value", translatingValue(context)},
        {"options", Json::array({{{"value", ""}, {"label", t("translate.off")}},
                                 {{"value", "on"}, {"label", t("translate.on")}}})},
        {"valueLabel", context.translating ? translatingLabel(context.targetName) : t("translate.value.off")},
    };
}

Json translateChipsRow(const Context& context) {
    return {
        {"key", "translate_mode"},
        {"chips", true},
        {"value", translatingValue(context)},
        {"options", Json::array({{{"value", ""}, {"label", t("translate.value.off")}},
                                 {{"value", "on"}, {"label", translatingLabel(context.targetName)}}})},
    };
}

Json targetRow(const Context& context) {
    return {
        {"key", "translate_to"},
        {"title", t("menu.translate.target")},
        {"value", context.target},
        {"options", SettingsChoices::targetOptions()},
        {"valueLabel", context.targetName},
    };
}

Json languageRow(const Context& context) {
    auto languages = SettingsChoices::languages();
    auto language = Settings::string("language", "");
    return {
        {"key", "language"},
        {"title", t(context.translating ? "menu.language.source" : "menu.language")},
        {"value", language},
        {"options", SettingsChoices::options(languages)},
        {"valueLabel", SettingsChoices::pick(languages, language)},
    };
}

Json modelRow() {
    auto models = SettingsChoices::models();
    auto model = Settings::string("model", SettingsChoices::defaultModel);
    return {
        {"key", "model"},
        {"title", t("menu.model")},
        {"value", model},
        {"options", SettingsChoices::options(models)},
        {"valueLabel", SettingsChoices::pick(models, model)},
    };
}

Json triggerRow() {
    auto options = Json::array();
    for (const auto& option : Settings::triggerOptions())
        options.push_back({{"value", option.label}, {"label", option.label}});
    auto current = Settings::currentTrigger().label;
    return {
        {"key", "trigger"},   {"title", t("menu.trigger")}, {"value", current},
        {"options", options}, {"valueLabel", current},
    };
}

Json recordModeRow() {
    auto options = Json::array();
    for (auto mode : SettingsChoices::recordModes())
        options.push_back({{"value", mode}, {"label", t("mode." + std::string(mode))}});
    auto mode = Settings::string("record_mode", "both");
    return {
        {"key", "record_mode"},
        {"title", t("menu.record_mode")},
        {"value", mode},
        {"options", options},
        {"valueLabel", t("mode." + mode + ".short")},
    };
}

Json archiveLockRow() {
    return {
        {"key", "archive_lock"},
        {"title", t("menu.archive_lock")},
        {"toggle", true},
        {"value", Settings::boolean("archive_lock", true)},
    };
}

Json placementRow() {
    static constexpr std::array<std::string_view, 5> anchors{"bottom", "bottom_left", "bottom_right", "left_middle",
                                                             "right_middle"};
    auto anchor = Settings::string("island_anchor", "");
    if (std::ranges::find(anchors, anchor) == anchors.end()) anchor = SettingsSheet::defaultAnchor;
    return {
        {"key", "island_place"},
        {"title", t("place.title")},
        {"action", true},
        {"value", ""},
        {"valueLabel", t("place.anchor." + anchor)},
    };
}

Json interfaceLanguageRow() {
    auto options = Json::array();
    for (const auto& language : I18n::languages())
        options.push_back({{"value", language.code}, {"label", language.name}});
    auto code = I18n::currentCode();
    return {
        {"key", "ui_language"}, {"title", t("menu.ui_language")}, {"value", code},
        {"options", options},   {"valueLabel", I18n::name(code)},
    };
}

} // namespace

platform::Json SettingsSheet::tree() {
    Context context;
    auto rows = Json::array({translateModeRow(context)});
    if (context.translating) rows.push_back(targetRow(context));
    rows.push_back(languageRow(context));
    rows.push_back(modelRow());
    rows.push_back(triggerRow());
    rows.push_back(recordModeRow());
    for (auto& row : Vault::rows())
        rows.push_back(std::move(row));
    rows.push_back(archiveLockRow());
    rows.push_back(placementRow());
    rows.push_back(interfaceLanguageRow());
    return rows;
}

platform::Json SettingsSheet::languageTree() {
    Context context;
    auto rows = Json::array({translateChipsRow(context), languageRow(context)});
    if (context.translating) rows.push_back(targetRow(context));
    return rows;
}

} // namespace parlix
