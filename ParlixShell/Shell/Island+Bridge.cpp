// The island bridge: the page's actions posted to "dock", and the pushes that keep the
// page's captions and badges current.
#include "ParlixShell/Shell/Island.hpp"

#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "ParlixShell/Shell/PageCall.hpp"
#include "platform/core/Json.hpp"

#include <cmath>
#include <map>

namespace parlix {
namespace {

using platform::Json;

// The numeric member `name`, when the body has it as a number.
std::optional<double> number(const Json& body, const char* name) {
    // A boolean or a numeric string such as "12" counts as absent.
    auto member = body.find(name);
    if (member == body.end() || !member->is_number()) return std::nullopt;
    return member->get<double>();
}

// A number that can be a position or length on a screen (points): finite and within ±2^16.
std::optional<double> coordinate(const Json& body, const char* name) {
    auto value = number(body, name);
    // The finite test is needed besides the range test: NaN compares false with 65536 and would
    // pass.
    if (!value || !std::isfinite(*value) || std::abs(*value) > 65536) return std::nullopt;
    return value;
}

std::optional<std::string> text(const Json& body, const char* name) {
    auto member = body.find(name);
    if (member == body.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

} // namespace

void Island::userContentController(const platform::ui::ScriptMessage& message) {
    // Messages from subframes, or without an object body and a string "action", are dropped
    // silently. The handlers rely on this and look members up without checking the body again.
    if (!message.isMainFrame || !message.body) return;
    const Json& body = *message.body;
    if (!body.is_object()) return;
    auto action = text(body, "action");
    if (!action) return;

    using Handler = void (*)(Island&, const Json&);
    // Built once, on the first message that gets this far. The lambdas capture nothing, so they
    // convert to plain function pointers, and being defined inside a member function they may use
    // Island's private members. Actions with an empty body stay listed on purpose: an unlisted
    // name is logged and resets the row below.
    static const std::map<std::string, Handler, std::less<>> actions = {
        {"need_width", [](Island& island, const Json& b) { island.needWidth(b); }},
        {"need_height", [](Island& island, const Json& b) { island.needHeight(b); }},
        {"bounds", [](Island& island, const Json& b) { island.bounds(b); }},
        {"expand", [](Island& island, const Json&) { island.evaluate(PageCall::call("setExpanded", {"true"})); }},
        {"ready", [](Island&, const Json&) {}},
        {"level", [](Island&, const Json&) {}},
        {"dismiss", [](Island&, const Json&) {}},
        {"cancel", [](Island& island, const Json&) { island.dictation_.cancelRecording(); }},
        {"rec_cancel", [](Island& island, const Json&) { island.dictation_.cancelRecording(); }},
        {"record", [](Island& island, const Json&) { island.dictation_.toggleRecording(); }},
        {"prefs",
         [](Island& island, const Json& b) {
             auto on = b.find("on");
             // Only an explicit false closes the sheets; a missing or non-boolean "on" opens the
             // settings.
             if (on != b.end() && on->is_boolean() && !on->get<bool>())
                 island.closeSheets();
             else
                 island.openSettingsSheet();
         }},
        {"close_sheets", [](Island& island, const Json&) { island.closeSheets(); }},
        {"set",
         [](Island& island, const Json& b) {
             auto key = text(b, "key");
             if (!key) return;
             auto value = b.find("value");
             if (island.deps_.hooks.applySetting)
                 island.deps_.hooks.applySetting(*key, value == b.end() ? nullptr : &*value);
             island.pushPrefs();
         }},
        {"history", [](Island& island, const Json&) { island.toggleHistorySheet(); }},
        {"insert_last", [](Island& island, const Json&) { call(island.deps_.hooks.insertLastRecord); }},
        {"language", [](Island& island, const Json&) { call(island.deps_.hooks.cycleLanguage); }},
        {"language_list",
         [](Island& island, const Json&) {
             island.openSheet("mic", island.rowsOf(island.deps_.hooks.languageTree),
                              island.deps_.i18n.t("menu.translate"), "", "");
         }},
        {"uilang", [](Island& island, const Json&) { call(island.deps_.hooks.handleUilang); }},
    };

    if (auto handler = actions.find(*action); handler != actions.end()) {
        handler->second(*this, body);
        return;
    }
    say("из вёрстки — " + loggable(*action) + " (обработчика ещё нет, возвращаю ряд)");
    resetRow(unavailableHint);
}

void Island::needWidth(const Json& body) {
    auto width = number(body, "width");
    if (!width) return;
    auto name = text(body, "name").value_or("");
    if (name == "expanded") {
        // The comparison is with the last accepted width, so small steps add up: after 300, a
        // report of 303 is ignored and 304 is taken.
        if (std::abs(*width - measuredExpanded_) < 4) return;
        measuredExpanded_ = *width;
        if (sheetOpen_) {
            // The dock sits under the open sheet: a wider dock (a new interface language) widens the panel now.
            sheetWidth_ = std::max(sheetWidth_, *width);
            place(sheetSize());
        } else if (isExpanded_) {
            place({*width, expandedHeight()});
        }
    } else if (name == "hint") {
        // Stored before fit(), so that the new width is in place when the resting size is worked
        // out.
        hintWidth_ = *width;
        fit(restSize());
    } else if (name == "sheet") {
        // The sheet is never made narrower than the dock: a sheet of 280 with a dock of 340 gives
        // 340. The width is kept while the sheet is closed, but the panel is placed only when it
        // is open.
        sheetWidth_ = std::max(*width, measuredExpanded_);
        if (sheetOpen_) place(sheetSize());
    } else {
        // Any other name, or none at all, is taken as a capsule width.
        growForCapsule(*width);
    }
}

void Island::needHeight(const Json& body) {
    auto height = number(body, "height");
    auto name = text(body, "name");
    // Unlike in needWidth(), the name is required here, and an unknown one changes nothing.
    if (!height || !name) return;
    if (*name == "expanded") {
        if (std::abs(*height - measuredExpandedHeight_) < 4) return;
        measuredExpandedHeight_ = *height;
        if (sheetOpen_)
            place(sheetSize());
        else if (isExpanded_)
            place({measuredExpanded_, expandedHeight()});
    } else if (*name == "hint") {
        // Read again through coordinate(), because number() sets no limits; only heights from 0 to
        // 65536 are stored.
        auto checked = coordinate(body, "height");
        if (!checked || *checked < 0) return;
        hintHeight_ = *checked;
        if (!sheetOpen_) fit(restSize());
    } else if (*name == "sheet") {
        // As with the dock, changes of less than 4 from the last accepted height are ignored.
        if (std::abs(*height - measuredSheetHeight_) < 4) return;
        measuredSheetHeight_ = *height;
        if (sheetOpen_) place(sheetSize());
    }
}

void Island::bounds(const Json& body) {
    auto x = coordinate(body, "x");
    auto y = coordinate(body, "y");
    auto w = coordinate(body, "w");
    auto h = coordinate(body, "h");
    // One missing or out-of-range member rejects the whole report and leaves the previous hitRect_
    // in force.
    if (!x || !y || !w || !h) return;
    // Updated for each complete report, in whatever shape the panel is; the early returns below
    // concern only the paint margins.
    hitRect_ = platform::ui::Rect{*x, *y, *w, *h};

    // Only the resting shape, painted at its expected size, tells where the paint sits.
    if (!panel_) return;
    auto size = panel_->frame().size();
    auto paint = placement_.restPaint();
    // The panel must have exactly the compact size, and the paint must be within 1.5 of the
    // expected one: for a width of 200, 201.4 passes and 201.5 does not. Margins measured on
    // another shape would otherwise be stored as the resting ones.
    if (size != placement_.compact() || std::abs(*w - paint.width) >= 1.5 || std::abs(*h - paint.height) >= 1.5) {
        return;
    }
    // The margins are what the paint leaves free inside the panel: in a panel 240 wide, paint from
    // 20 to 220 gives 20 on the left and 20 on the right.
    Placement::Pad pad{.left = hitRect_->minX(),
                       .right = size.width - hitRect_->maxX(),
                       .top = hitRect_->minY(),
                       .bottom = size.height - hitRect_->maxY()};
    // Differences under half a point end here, so repeated reports of the same paint neither fill
    // the log nor place the panel again.
    if (std::abs(pad.left - paintPad_.left) < 0.5 && std::abs(pad.right - paintPad_.right) < 0.5 &&
        std::abs(pad.bottom - paintPad_.bottom) < 0.5) {
        return;
    }
    paintPad_ = pad;
    // The cast cuts the fraction off for the log only, 7.9 being shown as 7; paintPad_ keeps the
    // exact values.
    auto whole = [](double value) { return std::to_string(static_cast<std::int64_t>(value)); };
    say("поля краски: слева " + whole(pad.left) + ", справа " + whole(pad.right) + ", снизу " + whole(pad.bottom) +
        ", сверху " + whole(pad.top));
    // The size is unchanged; the panel is placed again because paintPad_ has changed.
    place(size);
}

void Island::openSettingsSheet() {
    // The sheet opens on its first page, whatever sub-page it showed last.
    settingsPage_.clear();
    openSheet("settings", rowsOf(deps_.hooks.settingsTree), deps_.i18n.t("dock.settings"), "", "");
}

void Island::toggleHistorySheet() {
    // Closes only when the open sheet is the history one; with another sheet open, the call goes
    // on to open the history.
    if (sheetOpen_ && sheetOwnerId_ == "history") {
        closeSheets();
        return;
    }
    openSheet("history", deps_.history.tree(), deps_.i18n.t("history.title"), "history_open",
              deps_.i18n.t("history.all"));
}

// A hook that is not set gives an empty array; calling an empty std::function would throw.
Json Island::rowsOf(const std::function<Json()>& builder) const { return builder ? builder() : Json::array(); }

// Sends the captions in the current interface language, one page call per group. The trigger
// caption is read from the settings each time, so this has to run again after a change of language
// or trigger for the page to follow.
void Island::pushLabels() {
    Json labels = {{"lang", deps_.i18n.t("dock.language")},     {"mic", deps_.i18n.t("dock.record")},
                   {"history", deps_.i18n.t("dock.history")},   {"uilang", deps_.i18n.t("dock.uilang")},
                   {"settings", deps_.i18n.t("dock.settings")}, {"rec-cancel", deps_.i18n.t("dock.cancel")},
                   {"rec-ok", deps_.i18n.t("dock.save")},       {"insert-last", deps_.i18n.t("dock.insert_last")}};
    // If the labels cannot be turned into text, only this call is left out and the others still
    // go.
    if (auto object = PageCall::json(labels)) evaluate(PageCall::call("setLabels", {*object}));
    evaluate(PageCall::call("setProcLabel", {PageCall::quoted(deps_.i18n.t("dock.processing")),
                                             PageCall::quoted(deps_.i18n.t("dock.seconds"))}));
    evaluate(PageCall::call("setMediaLabels", {PageCall::quoted(deps_.i18n.t("dock.media.pause")),
                                               PageCall::quoted(deps_.i18n.t("dock.media.play"))}));
    evaluate(PageCall::call("setTriggerLabel", {PageCall::quoted(deps_.settings.currentTrigger().shownLabel())}));
    auto automatic = deps_.i18n.t("dock.badge.auto");
    // With "AUTO" as the automatic badge the list is "AUTO", "AUTO→EN" and "ES→EN".
    auto reserve = PageCall::json(Json::array({automatic, automatic + "→EN", "ES→EN"}));
    // The fallback "[]" keeps the argument a valid array.
    evaluate(PageCall::call("setLanguageReserve", {reserve.value_or("[]")}));
}

void Island::pushLanguage() {
    // Without a badge hook nothing is sent, and the page keeps what it shows.
    if (!deps_.hooks.badge) return;
    evaluate(PageCall::call("setLanguage", {PageCall::quoted(deps_.hooks.badge())}));
}

void Island::pushKeyboardLayout() {
    auto layout = keyboardLayout_.current();
    // An unknown layout or an unchanged badge sends nothing. The test is against the last badge
    // sent, not the page's state, so a page that has lost its badge gets the same one again only
    // after lastBadge_ has changed.
    if (!layout || layout->badge == lastBadge_) return;
    lastBadge_ = layout->badge;
    evaluate(PageCall::call("setUiLang", {PageCall::quoted(layout->badge)}));
}

// Passed without PageCall::quoted, unlike the captions above, because the value is a boolean and
// not a text.
void Island::showTape() { evaluate(PageCall::call("setTape", {capture_.writesToFile() ? "true" : "false"})); }

} // namespace parlix
