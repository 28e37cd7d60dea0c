/*
 * Turns the stored settings into the JSON rows of the two sheets. Each call makes a fresh Rows
 * object, which reads the translation target once, so the rows that depend on it agree with each
 * other. A row pairs the machine value to send back with a label for people, and notes about
 * problems go into the label alone. The two tree functions choose which rows appear and in what
 * order.
 */
#include "ParlixShell/Flow/SettingsSheet.hpp"

#include "ParlixShell/Dictation/DictationSettings.hpp"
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

// The rows of one build: the translation target decides several titles and labels.
class Rows {
public:
    // An empty target means translation is off; there is no separate flag for it in this class.
    explicit Rows(const SettingsSheet::Dependencies& deps)
        : deps_(deps), target_(DictationSettings::read(deps.settings).translateTo), translating_(!target_.empty()),
          targetName_(SettingsChoices::targetName(target_)) {}

    bool translating() const { return translating_; }

    // The value is "on" or empty, not the target's code: the target has its own row under
    // "translate_to".
    Json translateModeRow() const {
        return {
            {"key", "translate_mode"},
            {"title", t("menu.translate")},
            {"value", translatingValue()},
            {"options", Json::array({{{"value", ""}, {"label", t("translate.off")}},
                                     {{"value", "on"}, {"label", t("translate.on")}}})},
            {"valueLabel", translating_ ? translatingLabel() : t("translate.value.off")},
        };
    }

    // Same key and values as translateModeRow(), so both send the same thing back. The "on" chip
    // names a target even while translation is off; with nothing stored it is English.
    Json translateChipsRow() const {
        return {
            {"key", "translate_mode"},
            {"chips", true},
            {"value", translatingValue()},
            {"options", Json::array({{{"value", ""}, {"label", t("translate.value.off")}},
                                     {{"value", "on"}, {"label", translatingLabel()}}})},
        };
    }

    // Both trees add this row only while translating, so the value is not empty there.
    Json targetRow() const {
        return {
            {"key", "translate_to"},     {"title", t("menu.translate.target")},
            {"value", target_},          {"options", deps_.choices.targetOptions()},
            {"valueLabel", targetName_},
        };
    }

    Json languageRow() const {
        // One list serves both the options and the label. A stored code outside it stays as the
        // value, while the label becomes that of the first entry, automatic.
        auto languages = deps_.choices.languages();
        auto language = DictationSettings::read(deps_.settings).language;
        return {
            {"key", "language"},
            {"title", t(translating_ ? "menu.language.source" : "menu.language")},
            {"value", language},
            {"options", SettingsChoices::options(languages)},
            {"valueLabel", SettingsChoices::pick(languages, language)},
        };
    }

    Json modelRow() const {
        auto models = deps_.choices.models();
        auto model = DictationSettings::read(deps_.settings).model;
        // The notes below are added to this label and never to the value, so the stored model goes
        // out unchanged. Both can appear at once: when Parakeet failed to load and the fallback
        // Whisper file is not found, the label is followed by the missing file and then by the
        // retry note.
        auto label = SettingsChoices::pick(models, model);
        // Dictation fails without that file: the row says which one is missing.
        if (auto missing = deps_.choices.missingWhisperModel())
            label += " · " + deps_.i18n.t("model.missing.row", {{"file", *missing}});
        // Parakeet is not loaded again by itself: the row says why and how to retry.
        if (auto failure = deps_.choices.parakeetFailure())
            label += " · " + deps_.i18n.t("model.parakeet.retry", {{"why", *failure}});
        return {
            {"key", "model"},      {"title", t("menu.model")},
            {"value", model},      {"options", SettingsChoices::options(models)},
            {"valueLabel", label},
        };
    }

    Json triggerRow() const {
        auto options = Json::array();
        // An option is identified by its label and displayed by shownLabel(); the two must not be
        // swapped, as the value of the current trigger below is a label as well.
        for (const auto& option : Settings::triggerOptions()) {
            if (option.isMouse && !deps_.mouseButtons) continue;
            options.push_back({{"value", option.label}, {"label", option.shownLabel()}});
        }
        // Read apart from the options, so a stored mouse button is still shown when the loop has
        // left it out.
        auto current = deps_.settings.currentTrigger();
        auto label = current.shownLabel();
        // A mouse button would never fire here: the row says so, and why, whatever is chosen.
        if (!deps_.mouseButtons)
            label += " · " + t(current.isMouse ? "trigger.mouse.unavailable" : "trigger.keys.only");
        return {
            {"key", "trigger"},   {"title", t("menu.trigger")}, {"value", current.label},
            {"options", options}, {"valueLabel", label},
        };
    }

    // The command a desktop shortcut can run where the trigger cannot listen; a click offers
    // to bind it.
    Json triggerCommandRow() const {
        // The value is empty because there is no setting behind this row; the command itself is
        // the label.
        return {
            {"key", "trigger_command"},
            {"title", t("trigger.command")},
            {"value", ""},
            {"valueLabel", deps_.triggerCommand},
        };
    }

    // Each mode has two strings. For "hold" the option shows "mode.hold" and the row's current
    // value shows "mode.hold.short".
    Json recordModeRow() const {
        auto options = Json::array();
        for (auto mode : SettingsChoices::recordModes())
            options.push_back({{"value", mode}, {"label", t("mode." + std::string(mode))}});
        auto mode = DictationSettings::read(deps_.settings).recordMode;
        return {
            {"key", "record_mode"},
            {"title", t("menu.record_mode")},
            {"value", mode},
            {"options", options},
            {"valueLabel", t("mode." + mode + ".short")},
        };
    }

    // This is an array of rows, not a single row, so tree() has to add its elements one by one.
    Json folderRows() const { return deps_.vault.rows(); }

    // A toggle carries a boolean and has no options. With nothing stored the lock counts as on.
    Json archiveLockRow() const {
        return {
            {"key", "archive_lock"},
            {"title", t("menu.archive_lock")},
            {"toggle", true},
            {"value", deps_.settings.boolean("archive_lock", true)},
        };
    }

    Json placementRow() const {
        static constexpr std::array<std::string_view, 5> anchors{"bottom", "bottom_left", "bottom_right", "left_middle",
                                                                 "right_middle"};
        auto anchor = deps_.settings.string("island_anchor", "");
        // The label's key is built from the anchor, so an unlisted one must be replaced first.
        // "left_middle" gives "place.anchor.left_middle"; an empty or unknown anchor gives
        // "place.anchor.bottom_right".
        if (std::ranges::find(anchors, anchor) == anchors.end()) anchor = SettingsSheet::defaultAnchor;
        // An action row has neither options nor a current value to send; the label only tells
        // where the island is placed.
        return {
            {"key", "island_place"},
            {"title", t("place.title")},
            {"action", true},
            {"value", ""},
            {"valueLabel", t("place.anchor." + anchor)},
        };
    }

    Json interfaceLanguageRow() const {
        auto options = Json::array();
        for (const auto& language : I18n::languages())
            options.push_back({{"value", language.code}, {"label", language.name}});
        // The code comes from the interface strings object and not from the settings, so the row
        // shows the language that object reports as current.
        auto code = deps_.i18n.currentCode();
        return {
            {"key", "ui_language"}, {"title", t("menu.ui_language")}, {"value", code},
            {"options", options},   {"valueLabel", I18n::name(code)},
        };
    }

private:
    std::string t(const std::string& key) const { return deps_.i18n.t(key); }
    std::string translatingValue() const { return translating_ ? "on" : ""; }
    std::string translatingLabel() const { return deps_.i18n.t("translate.value.on", {{"target", targetName_}}); }

    // A reference, so a Rows object must not outlive the sheet that made it; both trees keep it as
    // a local.
    const SettingsSheet::Dependencies& deps_;
    // Members are initialised in the order of declaration, and translating_ and targetName_ are
    // computed from target_, so it must stay above them.
    const std::string target_;
    const bool translating_;
    const std::string targetName_;
};

} // namespace

platform::Json SettingsSheet::tree() const {
    Rows build(deps_);
    auto rows = Json::array({build.translateModeRow()});
    // Directly under the mode row, so the target appears next to the switch that brings it up.
    if (build.translating()) rows.push_back(build.targetRow());
    rows.push_back(build.languageRow());
    rows.push_back(build.modelRow());
    rows.push_back(build.triggerRow());
    rows.push_back(build.recordModeRow());
    // Adding the array whole would nest it inside the sheet. The loop keeps the returned temporary
    // alive until it ends, so its rows can be moved out.
    for (auto& row : build.folderRows())
        rows.push_back(std::move(row));
    rows.push_back(build.archiveLockRow());
    rows.push_back(build.placementRow());
    rows.push_back(build.interfaceLanguageRow());
    if (!deps_.triggerCommand.empty()) rows.push_back(build.triggerCommandRow());
    return rows;
}

// The target goes last here, so the two rows above it keep their places when translation is
// switched on or off.
platform::Json SettingsSheet::languageTree() const {
    Rows build(deps_);
    auto rows = Json::array({build.translateChipsRow(), build.languageRow()});
    if (build.translating()) rows.push_back(build.targetRow());
    return rows;
}

} // namespace parlix
