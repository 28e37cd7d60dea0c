/*
 * Carries out the shell's actions on settings, history and clipboard, and reports each outcome
 * through the island and the log. Two of them may have to wait, for the translation kit or for the
 * archive to be unlocked, and both finish in a callback that first checks a weak pointer to
 * `alive_`. Texts go to the clipboard before any attempt to type them, so they remain at hand when
 * insertion is not permitted.
 */
#include "ParlixShell/Companions/ShellActions.hpp"

#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "ParlixShell/Sealed/ArchiveGate.hpp"
#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "ParlixShell/Shell/Island.hpp"
#include "ParlixShell/Translation/Translator.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/Unicode.hpp"

namespace parlix {
namespace {

constexpr double lockedHintSeconds = 3;
constexpr double clipboardHintSeconds = 4;
constexpr double doneHintSeconds = 2;

// Counts graphemes, not bytes: "да" gives 2 although it takes 4 bytes in UTF-8.
std::string characters(const std::string& text) { return std::to_string(platform::unicode::graphemeCount(text)); }

} // namespace

ShellActions::ShellActions(Dependencies dependencies)
    : deps_(std::move(dependencies)), log_(deps_.log ? deps_.log : [](std::string_view line) { parlix::say(line); }) {
    if (!deps_.kitPresent) deps_.kitPresent = [] { return Translator::shared().kitPresent(); };
}

// Callbacks still waiting hold only a weak pointer to `alive_`, so after this reset they return
// without touching the destroyed object.
ShellActions::~ShellActions() { alive_.reset(); }

void ShellActions::setTranslateTarget(const std::string& code) {
    // An unknown code returns before the counter moves, so a request already waiting for the kit
    // stays valid.
    if (!Translator::languages().contains(code)) return;
    auto request = ++translationRequestID_;
    // English needs no kit unless the model is parakeet; an unset model counts as the default one.
    bool whisperDoesIt = code == "en" && Settings::string("model", SettingsChoices::defaultModel) != "parakeet";
    if (!whisperDoesIt && !deps_.kitPresent()) {
        auto remembered = Settings::string("translate_to", "");
        deps_.ensureKit([this, alive = std::weak_ptr<int>(alive_), request, remembered, code] {
            if (!alive.lock()) return;
            // Drops an outdated answer. If request 5 waits for the kit and the user makes choice
            // 6, the callback of 5 finds 6 in the counter and leaves the newer choice alone; a
            // target saved meanwhile by other means stops it too.
            if (translationRequestID_ != request || Settings::string("translate_to", "") != remembered) return;
            // Runs the whole choice again, so the kit is tested anew and the target is saved only
            // once it is present.
            setTranslateTarget(code);
            deps_.island.pushPrefs();
        });
        return;
    }
    Settings::set("translate_to", code);
    deps_.island.pushLanguage();
    say("режим: перевод → " + code);
}

void ShellActions::insertLastRecord() {
    auto& island = deps_.island;
    if (!ArchiveGate::isOpen()) {
        island.flash(I18n::t("insert.last.locked"), lockedHintSeconds);
        say("вставка последней записи: архив под замком");
        return;
    }
    auto recent = History::recent(1);
    if (recent.empty() || recent.front().text.empty()) {
        island.flash(I18n::t("insert.last.none"), lockedHintSeconds);
        say("вставка последней записи: история пуста");
        return;
    }
    const auto& text = recent.front().text;
    auto& inserter = island.inserter();
    // Must come before the copy below: with a password field in focus the text reaches neither the
    // field nor the clipboard.
    if (inserter.isSecureField()) {
        island.flash(I18n::t("secure.field"), clipboardHintSeconds);
        say("вставка последней записи: поле пароля — не вставляю и в буфер не кладу");
        return;
    }
    inserter.copyToClipboard(text);
    if (deps_.accessibility.isProcessTrusted()) {
        auto result = inserter.insert(text);
        island.flash(I18n::t("insert.last.done"), doneHintSeconds);
        say("вставлена последняя запись, " + characters(text) + " знаков: " + result);
    } else {
        island.flash(I18n::t("insert.clipboard"), clipboardHintSeconds);
        say("последняя запись в буфере: " + characters(text) + " знаков — нет Универсального доступа");
    }
}

void ShellActions::deliver(const std::string& text, bool insert) {
    auto& island = deps_.island;
    island.inserter().copyToClipboard(text);
    // `insert` is only a wish; without the accessibility permission the text stays on the
    // clipboard and the log says so.
    bool inserted = insert && deps_.accessibility.isProcessTrusted();
    if (inserted) island.inserter().insert(text);
    island.flash(I18n::t("history.copy"));
    say((inserted ? "из архива вставлено: " : "из архива в буфер: ") + characters(text) + " знаков");
}

// On false the caller must drop its action: the sheets are closed, and a successful unlock reopens
// the history but does not resume what was asked.
bool ShellActions::stillOpen(const std::string& owner) {
    if (!ArchiveGate::isOpen()) {
        say("архив: замок закрылся, пока шторка была открыта — спрашиваю подтверждение заново, ничего не трогаю");
        deps_.island.closeSheets();
        ArchiveGate::unlock(I18n::t("menu.history"), [this, alive = std::weak_ptr<int>(alive_), owner](bool opened) {
            if (opened && alive.lock()) handleArchiveUnlock(owner);
        });
        return false;
    }
    ArchiveGate::touch();
    return true;
}

void ShellActions::handleArchiveUnlock(const std::string&) {
    // Whatever asked, the history sheet is what opens again.
    deps_.island.openSheet("history", History::tree(), I18n::t("history.title"), "history_open",
                           I18n::t("history.all"));
}

} // namespace parlix
