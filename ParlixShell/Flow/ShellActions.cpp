/*
 * Carries out actions that change the translation target or hand archive text to the user, and
 * reports each result by a hint on the island and a log line. Inserting the last record requires
 * an open archive gate, while stillOpen() lets a caller check the gate and asks for a new unlock
 * when it has closed. Waiting for the translation kit or an unlock ends in a completion that first
 * checks that this object still exists. The log gets the character count of a text, not the text.
 */
#include "ParlixShell/Flow/ShellActions.hpp"

#include "ParlixShell/Dictation/CharacterCount.hpp"
#include "ParlixShell/Dictation/DictationSettings.hpp"
#include "ParlixShell/Sealed/ArchiveGate.hpp"
#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "ParlixShell/Shell/Island.hpp"
#include "ParlixShell/Translation/Translator.hpp"
#include "platform/core/Json.hpp"

namespace parlix {
namespace {

// Also used when the history has nothing to insert.
constexpr double lockedHintSeconds = 3;
constexpr double clipboardHintSeconds = 4;
constexpr double doneHintSeconds = 2;

} // namespace

// The parameter has been moved from by the time log_ is set, so log_ reads deps_, which must
// therefore be declared before it.
ShellActions::ShellActions(Dependencies dependencies)
    : deps_(std::move(dependencies)), log_(deps_.log ? deps_.log : [](std::string_view line) { parlix::say(line); }) {}

// Expires the weak pointers held by pending completions before the other members go, so a late one
// returns without touching them.
ShellActions::~ShellActions() { alive_.reset(); }

void ShellActions::setTranslateTarget(const std::string& code) {
    // An unknown code leaves before taking a request number, so it does not cancel a choice that
    // is still waiting for the kit.
    if (!Translator::languages().contains(code)) return;
    // The newest choice wins. If "de" takes number 1 and waits, and "fr" then takes number 2, the
    // completion for "de" finds 2 instead of 1 and does nothing.
    auto request = ++translationRequestID_;
    // Whisper translates into English itself, so that target is stored without asking for the kit.
    bool whisperDoesIt = code == "en" && !DictationSettings::read(deps_.settings).usesParakeet();
    if (!whisperDoesIt && !(deps_.kitPresent && deps_.kitPresent())) {
        // The request number covers only calls to this method; comparing the stored target also
        // catches a change made elsewhere during the wait, such as translation being turned off.
        auto remembered = deps_.settings.string("translate_to", "");
        deps_.ensureKit([this, alive = std::weak_ptr<int>(alive_), request, remembered, code] {
            if (!alive.lock()) return;
            if (translationRequestID_ != request || deps_.settings.string("translate_to", "") != remembered) return;
            // Starts over instead of storing directly, so the language and the kit are checked
            // again.
            setTranslateTarget(code);
            deps_.island.pushPrefs();
        });
        return;
    }
    deps_.settings.set("translate_to", code);
    deps_.island.pushLanguage();
    say("режим: перевод → " + code);
}

void ShellActions::insertLastRecord() {
    auto& island = deps_.island;
    if (!deps_.gate.isOpen()) {
        island.flash(deps_.i18n.t("insert.last.locked"), lockedHintSeconds);
        say("вставка последней записи: архив под замком");
        return;
    }
    auto recent = deps_.history.recent(1);
    if (recent.empty() || recent.front().text.empty()) {
        island.flash(deps_.i18n.t("insert.last.none"), lockedHintSeconds);
        say("вставка последней записи: история пуста");
        return;
    }
    const auto& text = recent.front().text;
    auto& inserter = island.inserter();
    // Must come before the copy: for a password field the text goes neither into the field nor
    // onto the clipboard.
    if (inserter.isSecureField()) {
        island.flash(deps_.i18n.t("secure.field"), clipboardHintSeconds);
        say("вставка последней записи: поле пароля — не вставляю и в буфер не кладу");
        return;
    }
    // Copied before the permission check, so that without Accessibility access the user can still
    // paste by hand.
    bool copied = inserter.copyToClipboard(text);
    if (!deps_.accessibility.isProcessTrusted()) {
        if (copied) {
            island.flash(deps_.i18n.t("insert.clipboard"), clipboardHintSeconds);
            say("последняя запись в буфере: " + characterCount(text) + " знаков — нет Универсального доступа");
        } else {
            clipboardRefused("последняя запись не скопирована: " + characterCount(text) +
                             " знаков — буфер обмена не принял текст");
        }
        return;
    }
    // From here the insertion's own result counts, not the earlier copy: pasted, left on the
    // clipboard for a manual paste, or neither.
    auto insertion = inserter.insert(text);
    if (insertion.pasted) {
        island.flash(deps_.i18n.t("insert.last.done"), doneHintSeconds);
        say("вставлена последняя запись, " + characterCount(text) + " знаков: " + insertion.note);
    } else if (!insertion.onClipboard) {
        clipboardRefused("последняя запись не вставлена: " + characterCount(text) + " знаков — " + insertion.note);
    } else {
        island.flash(deps_.i18n.t("insert.clipboard.manual"), clipboardHintSeconds);
        say("последняя запись в буфере: " + characterCount(text) + " знаков — " + insertion.note);
    }
}

// Without a request to insert, or without Accessibility access, the copy alone is the delivery.
void ShellActions::deliver(const std::string& text, bool insert) {
    auto& inserter = deps_.island.inserter();
    bool onClipboard = inserter.copyToClipboard(text);
    bool inserted = false;
    if (insert && deps_.accessibility.isProcessTrusted()) {
        auto insertion = inserter.insert(text);
        inserted = insertion.pasted;
        onClipboard = insertion.onClipboard; // the insertion writes the clipboard over
    }
    // A paste counts as success even if the text did not stay on the clipboard; only the loss of
    // both is reported as refused.
    if (!inserted && !onClipboard) {
        clipboardRefused("из архива не скопировано: " + characterCount(text) +
                         " знаков — буфер обмена не принял текст");
        return;
    }
    deps_.island.flash(deps_.i18n.t("history.copy"));
    say((inserted ? "из архива вставлено: " : "из архива в буфер: ") + characterCount(text) + " знаков");
}

void ShellActions::clipboardRefused(const std::string& line) {
    deps_.island.flash(deps_.i18n.t("insert.clipboard.refused"), clipboardHintSeconds);
    say(line);
}

// On false the caller must drop its action: a later unlock opens the history sheet but does not
// repeat what was asked.
bool ShellActions::stillOpen(const std::string& owner) {
    if (!deps_.gate.isOpen()) {
        say("архив: замок закрылся, пока шторка была открыта — спрашиваю подтверждение заново, ничего не трогаю");
        // The sheets close before the question is asked, so archive rows are not left showing
        // while the gate is locked.
        deps_.island.closeSheets();
        deps_.gate.unlock(deps_.i18n.t("menu.history"), [this, alive = std::weak_ptr<int>(alive_), owner](bool opened) {
            // When the unlock is declined, nothing reopens.
            if (opened && alive.lock()) handleArchiveUnlock(owner);
        });
        return false;
    }
    deps_.gate.touch();
    return true;
}

// The history tree is built only now, after the unlock, so the sheet shows the records as they are
// at this moment.
void ShellActions::handleArchiveUnlock(const std::string&) {
    // Whatever asked, the history sheet is what opens again.
    deps_.island.openSheet("history", deps_.history.tree(), deps_.i18n.t("history.title"), "history_open",
                           deps_.i18n.t("history.all"));
}

} // namespace parlix
