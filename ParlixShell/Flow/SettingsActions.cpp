/*
 * Carries out what the user picks in the island's sheets. applySetting() receives a key and an
 * optional JSON value, handles the main keys itself and passes the rest to applyExtraSetting(),
 * which reports whether it knew the key. A typical branch checks the value, stores it, then pushes
 * the new state to the island. Opening the history and switching off the archive lock wait in
 * unlockThen() for the owner, while history rows rely on the shell's stillOpen() instead.
 */
#include "ParlixShell/Flow/SettingsActions.hpp"

#include "ParlixShell/Dictation/DictationSettings.hpp"
#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "ParlixShell/Flow/ShellActions.hpp"
#include "ParlixShell/Sealed/ArchiveGate.hpp"
#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "ParlixShell/Services/Vault.hpp"
#include "ParlixShell/Shell/Island.hpp"
#include "ParlixShell/Shell/PageCall.hpp"
#include "ParlixShell/Shell/Placement.hpp"
#include "ParlixShell/Shell/PlacementAnchor.hpp"
#include "ParlixShell/Shell/PlacementRestStyle.hpp"
#include "ParlixShell/Shell/PlacementSideLayout.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>
#include <optional>

namespace parlix {
namespace {

using platform::Json;

// These keys carry their argument behind the colon: "archive_unlock:history" names the owner
// "history".
constexpr const char* historyRowPrefix = "history_row:";
constexpr const char* archiveUnlockPrefix = "archive_unlock:";
constexpr double legacyHintSeconds = 3;
constexpr double commandHintSeconds = 5;

// Gives nullopt for no value and for another type, so a caller can tell "nothing usable" from an
// empty text.
std::optional<std::string> textOf(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Accepts JSON booleans alone; 1 or "true" gives nullopt and changes nothing.
std::optional<bool> truthOf(const Json* value) {
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::string languageName(const std::string& code) { return code.empty() ? "авто" : code; }

// A placement choice from the page: one of the key's values, or the empty text (the default).
std::string placementChoice(const std::string& key, const std::string& value) {
    // A key other than the first two is checked as a side layout, so a new placement key needs its
    // own case here.
    bool known = key == "island_anchor" ? placementAnchorFromRawValue(value).has_value()
                 : key == "island_rest" ? placementRestStyleFromRawValue(value).has_value()
                                        : placementSideLayoutFromRawValue(value).has_value();
    return known ? value : std::string();
}

} // namespace

SettingsActions::SettingsActions(Dependencies dependencies)
    : deps_(std::move(dependencies)), log_(deps_.log ? deps_.log : [](std::string_view line) { parlix::say(line); }) {}

// Unlock callbacks still waiting hold a weak reference to alive_ and do nothing once it is gone.
SettingsActions::~SettingsActions() { alive_.reset(); }

// Runs `then` only if the gate reports success and this object still exists. A refusal drops it
// silently, so work that must happen either way belongs before the call.
void SettingsActions::unlockThen(std::function<void()> then) {
    deps_.gate.unlock(deps_.i18n.t("menu.history"),
                      [alive = std::weak_ptr<int>(alive_), then = std::move(then)](bool ok) {
                          if (ok && alive.lock()) then();
                      });
}

void SettingsActions::applySetting(const std::string& key, const Json* value) {
    auto& island = deps_.island;
    auto text = textOf(value);
    if (key == "language") {
        storeLanguage(text.value_or(""));
    } else if (key == "model") {
        if (text) setModel(*text);
    } else if (key == "translate_mode") {
        // An absent or non-text value does not equal "on" either, so it switches translation off.
        if (text == "on") {
            auto target = deps_.settings.string("translate_to", "");
            // With no stored target, switching on falls back to English.
            deps_.shell.setTranslateTarget(target.empty() ? "en" : target);
            return;
        }
        deps_.shell.voidTranslationRequests();
        deps_.settings.set("translate_to", "");
        island.pushLanguage();
        say("режим: расшифровка как сказано");
    } else if (key == "translate_to") {
        deps_.shell.setTranslateTarget(text.value_or("en"));
    } else if (key == "trigger") {
        if (!text) return;
        deps_.settings.applyTrigger(*text);
        // Read back after applying, so the island and the label show the trigger the settings now
        // hold, not the text the page sent.
        auto current = deps_.settings.currentTrigger();
        island.applyTrigger(current);
        island.evaluate(PageCall::call("setTriggerLabel", {PageCall::quoted(current.shownLabel())}));
    } else if (key == "record_mode") {
        const auto& modes = SettingsChoices::recordModes();
        // An unknown mode leaves the stored one alone, unlike an unknown language, which resets to
        // automatic.
        if (!text || std::ranges::find(modes, *text) == modes.end()) return;
        deps_.settings.set("record_mode", *text);
        say("режим записи: " + *text);
    } else if (key == "ui_language") {
        // When the strings refuse the language, neither labels nor log change.
        if (!text || !deps_.i18n.set(*text)) return;
        island.pushLabels();
        island.pushLanguage();
        say("язык интерфейса: " + *text);
    } else if (key.starts_with(historyRowPrefix)) {
        handleHistoryRow(key, value);
    } else if (key == "archive_lock") {
        if (auto on = truthOf(value)) setArchiveLock(*on);
    } else if (key == "history_open") {
        island.closeSheets();
        unlockThen([this] {
            if (deps_.showHistoryWindow) deps_.showHistoryWindow();
        });
    } else if (key == "history_none") {
        island.closeSheets();
    } else if (auto kind = vaultKindFromRawValue(key); kind && (key == "dictation_dir" || key == "notes_dir")) {
        // The name must both parse as a vault kind and be one of these two keys; another kind's
        // name falls through to the branches below.
        deps_.vault.choose(*kind, deps_.chooser);
    } else if (!applyExtraSetting(key, value)) {
        say("настройка «" + loggable(key) + "» в этой сборке ещё не применяется");
    }
}

void SettingsActions::storeLanguage(const std::string& code) {
    // Only an offered language is stored; anything else means automatic.
    auto stored = SettingsChoices::contains(deps_.choices.languages(), code) ? code : std::string();
    deps_.settings.set("language", stored);
    deps_.island.pushLanguage();
    say("язык распознавания: " + languageName(stored));
}

void SettingsActions::setModel(const std::string& model) {
    // Compared with the effective model, default included, so picking the default while nothing is
    // stored counts as no change.
    if (model == DictationSettings::read(deps_.settings).model) {
        // Choosing Parakeet again is how the user asks for its failed load to be retried.
        if (deps_.choices.parakeetFailure() && deps_.engines) deps_.engines->useModel(model);
        return;
    }
    // Only an offered model is taken: the name later finds a file.
    if (!SettingsChoices::contains(deps_.choices.models(), model)) return;
    deps_.settings.set("model", model);
    if (deps_.engines) deps_.engines->useModel(model);
    say("модель распознавания: " + (model == DictationSettings::parakeetModel ? std::string("Parakeet") : model));
}

// Switching on takes effect at once; switching off waits for the owner, and a refused unlock
// leaves both settings as they were.
void SettingsActions::setArchiveLock(bool on) {
    if (on) {
        // The window starts closed, so a window opened while the lock was off does not carry over.
        deps_.settings.set("archive_open_until", ArchiveGate::distantPast);
        deps_.settings.set("archive_lock", true);
        say("замок архива: включён");
        return;
    }
    unlockThen([this] {
        // The open window is cleared here as well, so no old period remains in the settings.
        deps_.settings.set("archive_open_until", ArchiveGate::distantPast);
        deps_.settings.set("archive_lock", false);
        say("замок архива: выключен");
        deps_.island.pushPrefs();
    });
}

// Fits the island to its current content. An open sheet takes the larger width: a sheet of 300
// with content measured at 340 is placed at 340.
void SettingsActions::resize() {
    auto& island = deps_.island;
    if (island.isSheetOpen())
        island.place({std::max(island.sheetWidth(), island.measuredExpanded()), island.sheetHeightNow()});
    else
        island.place(island.restSize());
}

// Returns true for a key it knows, even if nothing changed, and false only for an unknown one,
// which the caller then logs.
bool SettingsActions::applyExtraSetting(const std::string& key, const Json* value) {
    auto& island = deps_.island;
    if (key == "island_place" || key == "island_place_back") {
        island.setSettingsPage(key == "island_place" ? "place" : "");
        island.pushPrefs();
        return true;
    }
    if (key == "island_anchor" || key == "island_rest" || key == "island_side_layout") {
        // A value the key does not allow is stored as the empty text, which brings back the
        // default.
        deps_.settings.set(key, placementChoice(key, textOf(value).value_or("")));
        resize();
        island.pushPrefs();
        return true;
    }
    // Three outcomes: no result means the key is not a placement key and the search goes on, false
    // means it was handled without a change, and true means the island must be laid out again.
    if (auto changed = Placement::apply(deps_.settings, key, value)) {
        if (*changed) {
            resize();
            island.pushPrefs();
        }
        return true;
    }
    if (key == "trigger_command") {
        if (deps_.offerShortcut)
            deps_.offerShortcut();
        else
            island.flash(deps_.i18n.t("trigger.command.hint"), commandHintSeconds);
        return true;
    }
    if (key == "history_none") {
        island.closeSheets();
        return true;
    }
    if (key == "history_legacy") {
        island.closeSheets();
        if (auto legacy = deps_.history.legacyFile()) say("прежняя история: " + loggable(legacy->string()));
        island.flash(deps_.i18n.t("archive.tab.history") + " · history.json", legacyHintSeconds);
        return true;
    }
    if (key.starts_with(archiveUnlockPrefix)) {
        auto owner = key.substr(std::string_view(archiveUnlockPrefix).size());
        island.closeSheets();
        // The owner is captured by value, because the callback may run after this function has
        // returned.
        unlockThen([this, owner] { deps_.shell.handleArchiveUnlock(owner); });
        return true;
    }
    return false;
}

// Expects a key that starts with the row prefix, as the caller has checked. The sheet closes first
// in every case, then a malformed id or an archive no longer open ends the call.
void SettingsActions::handleHistoryRow(const std::string& key, const Json* value) {
    auto& island = deps_.island;
    island.closeSheets();
    auto id = platform::Uuid::parse(std::string_view(key).substr(std::string_view(historyRowPrefix).size()));
    if (!id || !deps_.shell.stillOpen("history")) return;
    auto act = textOf(value).value_or("");
    if (act == "delete") {
        if (deps_.history.store().remove(*id)) {
            say("история: запись удалена (заметка, если была, осталась)");
            island.flash(deps_.i18n.t("history.deleted"));
        } else {
            island.flash(deps_.i18n.t("note.error.title"));
        }
        return;
    }
    // The record is looked up again by id, so one deleted in the meantime delivers nothing. Only
    // "insert" passes true; another action, or none, passes false.
    if (auto record = deps_.history.find(*id)) deps_.shell.deliver(record->text, act == "insert");
}

// Steps to the next offered language and wraps around. With "", "en" and "de" offered, "en" leads
// to "de" and "de" back to "". The list must hold at least one entry.
void SettingsActions::cycleLanguage() {
    auto languages = deps_.choices.languages();
    auto stored = deps_.settings.string("language", "");
    auto found = std::ranges::find(languages, stored, &SettingsChoice::value);
    // The end test comes first because stepping past the end is undefined. A stored language that
    // is not offered restarts at the first.
    auto next = found == languages.end() || std::next(found) == languages.end() ? languages.begin() : std::next(found);
    deps_.settings.set("language", next->value);
    deps_.island.pushLanguage();
    say("язык распознавания: " + languageName(next->value));
}

// Switches the keyboard layout, not the interface language. The new layout's name is flashed; a
// failed switch is only logged.
void SettingsActions::handleUilang() {
    auto& island = deps_.island;
    auto layout = island.selectNextKeyboardLayout();
    if (!layout) {
        say("раскладку переключить не вышло");
        return;
    }
    island.flash(layout->name);
    say("раскладка клавиатуры: " + loggable(layout->name));
}

} // namespace parlix
