// The island's sheets (settings, history, language), its short hints and the level of a
// running dictation.
#include "ParlixShell/Shell/Island.hpp"

#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Shell/PageCall.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>

namespace parlix {
namespace {

using platform::Json;

std::string setPrefs(const std::string& rows, const std::string& title, const std::string& deep,
                     const std::string& deepTitle) {
    return PageCall::call("setPrefs",
                          {rows, PageCall::quoted(title), PageCall::quoted(deep), PageCall::quoted(deepTitle)});
}

std::string clearingHint() { return PageCall::call("setHint", {"''"}); }

} // namespace

void Island::openSheet(const std::string& owner, const Json& rows, const std::string& title, const std::string& deep,
                       const std::string& deepTitle) {
    // The rows become text before anything else happens, so rows that cannot be converted leave
    // the sheet state, the panel and the page as they were.
    auto text = PageCall::json(rows);
    if (!text) return;
    // The argument is an expression the page evaluates, so markCloser gets the owner's element
    // itself and not its name.
    evaluate(PageCall::call("markCloser", {"document.getElementById(" + PageCall::quoted(owner) + ")"}));
    evaluate(setPrefs(*text, title, deep, deepTitle));
    // The flag goes up before the panel grows: a shrink scheduled earlier checks it and gives up,
    // so it cannot cut the sheet that has just opened.
    sheetOpen_ = true;
    sheetOwnerId_ = owner;
    place(sheetSize());
    evaluate(PageCall::call("setPrefsOpen", {"true"}));
    holdKeyboard(true);
}

// The open sheet's owner picks the rows; with "mic" open, for example, the language tree goes out
// under the translation title. The last branch also serves when no sheet is open, so the page then
// receives the settings rows.
void Island::pushPrefs() {
    if (sheetOpen_ && sheetOwnerId_ == "history") {
        sendPrefs(deps_.history.tree(), deps_.i18n.t("history.title"), "history_open", deps_.i18n.t("history.all"));
    } else if (sheetOpen_ && sheetOwnerId_ == "mic") {
        sendPrefs(rowsOf(deps_.hooks.languageTree), deps_.i18n.t("menu.translate"), "", "");
    } else if (sheetOpen_ && sheetOwnerId_ == "settings" && settingsPage_ == "place") {
        sendPrefs(placement_.rows(), deps_.i18n.t("place.title"), "", "");
    } else {
        sendPrefs(rowsOf(deps_.hooks.settingsTree), deps_.i18n.t("dock.settings"), "", "");
    }
}

void Island::sendPrefs(const Json& rows, const std::string& title, const std::string& deep,
                       const std::string& deepTitle) {
    // Rows that cannot be converted send nothing, and the page keeps the ones it has.
    if (auto text = PageCall::json(rows)) evaluate(setPrefs(*text, title, deep, deepTitle));
}

void Island::closeSheets() {
    sheetOpen_ = false;
    sheetOwnerId_.clear();
    settingsPage_.clear();
    // The panel takes its resting size at once here, without the calm that fit and scheduleShrink
    // wait for.
    place(restSize());
    evaluate(PageCall::call("setPrefsOpen", {"false"}));
    evaluate(PageCall::call("setPicker", {"false"}));
    evaluate(PageCall::call("setChoose", {"false"}));
    evaluate(PageCall::call("markCloser", {"null"}));
    holdKeyboard(false);
}

void Island::holdKeyboard(bool hold) {
    // The panel is told only about a change, so repeated closing does not set the same value
    // again.
    if (panel_ && panel_->takesKeyboard() != hold) panel_->setTakesKeyboard(hold);
}

void Island::resetRow(const std::string& hint) {
    // The four calls travel as one script, so the page runs them together and in this order.
    evaluate("  " + PageCall::call("markCloser", {"null"}) + ";\n  " + PageCall::call("setPrefsOpen", {"false"}) +
             ";\n  " + PageCall::call("setPicker", {"false"}) + ";\n  " +
             PageCall::call("setHint", {PageCall::quoted(hint)}) + ";");
    holdKeyboard(false);
    deps_.desktop.mainQueue.postAfter(resetHintSeconds, weakly([this] { evaluate(clearingHint()); }));
}

void Island::showHintText(const std::string& text, std::optional<double> seconds) {
    if (!ready_) {
        // There is room for one waiting hint: a later one replaces it, and webViewDidFinish shows
        // whichever is left.
        pendingHint_ = PendingHint{text, seconds};
        return;
    }
    evaluate(PageCall::call("setHint", {PageCall::quoted(text)}));
    // Each hint schedules its own clear; an older clear also removes a newer hint.
    if (seconds) deps_.desktop.mainQueue.postAfter(*seconds, weakly([this] { evaluate(clearingHint()); }));
}

void Island::showPendingHint() {
    if (!pendingHint_) return;
    auto hint = std::move(*pendingHint_);
    // The slot is emptied before the hint is shown, because showHintText fills it again if the
    // page is not ready.
    pendingHint_.reset();
    showHintText(hint.text, hint.seconds);
}

void Island::flash(const std::string& text) { showHintText(text, flashSeconds); }

void Island::flash(const std::string& text, double seconds) {
    std::string oneLine = text;
    // Works on a copy and keeps the length: "a\nb" becomes "a b". The other hint calls pass line
    // breaks through.
    std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
    showHintText(oneLine, seconds);
}

void Island::showHint(const std::string& text) { showHintText(text, std::nullopt); }

void Island::clearHint() {
    // A hint still waiting for the page is dropped too, or it would appear after the load despite
    // being cleared.
    pendingHint_.reset();
    evaluate(clearingHint());
}

void Island::showLevel(float level) { evaluate(PageCall::call("setLevel", {PageCall::shortest(level)})); }

void Island::openForRecording() {
    place({measuredExpanded_, expandedHeight()});
    // Closing the sheets places the panel again at restSize, which therefore decides the final
    // size.
    closeSheets();
}

} // namespace parlix
