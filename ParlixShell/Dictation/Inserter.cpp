#include "ParlixShell/Dictation/Inserter.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>

namespace parlix {

namespace unicode = platform::unicode;
using platform::accessibility::TextFocus;
using platform::pasteboard::plainTextType;

namespace {

constexpr double restoreDelay = 5.0;          // s from a paste to the clipboard restore
constexpr double continuationWindow = 90.0;   // s in which a blind insertion continues the last one
constexpr std::int64_t leftContextLimit = 60; // characters of left context read

// No space is added after these at the end of the left context, nor before them at the start
// of the new text.
constexpr std::array<char32_t, 17> noSpaceAfter{U' ', U'\t', U'\n', U'\r', U'\u00A0', U'(',      U'[', U'{', U'«',
                                                U'“', U'\'', U'"',  U'-',  U'\u2013', U'\u2014', U'/', U'\\'};
// After these the new text starts with a capital.
constexpr std::array<char32_t, 5> sentenceEnd{U'.', U'!', U'?', U'…', U':'};
// Keys that put the caret at a line start: Return, keypad Enter, Tab, Escape.
constexpr std::array<std::uint16_t, 4> breakingKeys{36, 76, 48, 53};

template <typename Table> bool contains(const Table& table, char32_t point) {
    return std::find(table.begin(), table.end(), point) != table.end();
}

std::optional<char32_t> lastCodePoint(const std::string& text) {
    auto points = unicode::codePoints(text);
    if (points.empty()) return std::nullopt;
    return points.back();
}

bool endsWithSentenceEnd(const std::string& text) {
    auto last = lastCodePoint(unicode::trimmed(text));
    return last && contains(sentenceEnd, *last);
}

bool endsWithLineBreak(const std::string& text) {
    return !text.empty() && (text.back() == '\n' || text.back() == '\r');
}

// Why a paste would land nowhere, or in this application: absent when it may land in a field.
std::optional<std::string> nowhereNote(TextFocus focus) {
    switch (focus) {
    case TextFocus::elsewhere: return "в фокусе нет поля для текста";
    case TextFocus::ownWindow: return "в фокусе окно самого приложения";
    case TextFocus::noWindow: return "нет активного окна";
    case TextFocus::editable:
    case TextFocus::unknown: break;
    }
    return std::nullopt;
}

} // namespace

Inserter::Inserter(Dependencies dependencies) : deps_(dependencies) {}

std::optional<std::string> Inserter::textBeforeCaret(std::int64_t limit) const {
    if (!deps_.accessibility.isProcessTrusted()) return std::nullopt;
    auto element = deps_.accessibility.focusedElement();
    if (!element) return std::nullopt;
    auto range = element->selectedTextRange();
    if (!range) return std::nullopt;
    std::int64_t caret = std::max<std::int64_t>(range->location, 0);
    if (auto value = element->value()) {
        auto end = std::min<std::int64_t>(caret, static_cast<std::int64_t>(unicode::codePointCount(*value)));
        auto start = std::max<std::int64_t>(end - limit, 0);
        return unicode::codePointSlice(*value, static_cast<std::size_t>(start), static_cast<std::size_t>(end));
    }
    if (caret == 0) return std::string();
    auto start = std::max<std::int64_t>(caret - limit, 0);
    return element->stringForRange({start, caret - start});
}

Inserter::Prepared Inserter::prepare(const std::string& text, const std::string& targetApp) const {
    bool spaceWanted = false;
    bool capitalWanted = false;
    std::string note;
    if (auto context = textBeforeCaret(leftContextLimit)) {
        auto last = lastCodePoint(*context);
        spaceWanted = last && !contains(noSpaceAfter, *last);
        capitalWanted =
            unicode::trimmed(*context).empty() || endsWithSentenceEnd(*context) || endsWithLineBreak(*context);
        note = context->empty() ? "слева пусто" : "слева есть текст";
    } else {
        bool continuation =
            !targetApp.empty() && targetApp == lastApp_ && lastAt_ && now() - *lastAt_ < continuationWindow;
        spaceWanted = !lineStart_;
        capitalWanted = continuation && !unicode::trimmed(lastText_).empty() && endsWithSentenceEnd(lastText_);
        note = "поле молчит";
        if (continuation) note += ", подряд";
        note += lineStart_ ? ", строка начата заново" : ", слева текст";
    }

    auto points = unicode::codePoints(text);
    std::string payload = text;
    bool spaceAdded = false;
    if (!points.empty() && !contains(noSpaceAfter, points.front())) {
        if (capitalWanted && unicode::isLowercaseLetter(points.front())) {
            std::string first = unicode::fromCodePoints({points.front()});
            payload = unicode::uppercased(first) + text.substr(first.size());
        }
        if (spaceWanted) {
            payload.insert(payload.begin(), ' ');
            spaceAdded = true;
        }
    }
    note += " → ";
    note += spaceAdded ? "пробел" : "без пробела";
    note += ", ";
    note += capitalWanted ? "с заглавной" : "регистр как есть";
    return {payload, note};
}

bool Inserter::isSecureField() {
    if (!deps_.accessibility.isProcessTrusted()) return false;
    auto element = deps_.accessibility.focusedElement();
    if (!element) return false;
    using platform::accessibility::Role::secureTextField;
    if (element->subrole() == secureTextField) return true;
    return element->role() == secureTextField;
}

bool Inserter::putOnPasteboard(const std::string& text) {
    auto& pasteboard = deps_.pasteboard;
    pasteboard.clearContents();
    if (!pasteboard.setString(text, plainTextType)) return false;
    pasteboard.setString("", transientType);
    pasteboard.setString("", concealedType);
    return true;
}

Inserter::Outcome Inserter::insert(const std::string& text) {
    if (text.empty()) return {"пусто — вставлять нечего"};
    if (isSecureField()) return {"поле пароля — не вставляю"};
    auto focus = deps_.accessibility.textFocus();
    if (auto nowhere = nowhereNote(focus)) {
        // A paste would land nowhere, or in this application's own window; whatever restore is
        // pending finds the clipboard changed.
        if (!putOnPasteboard(text)) return refusedByClipboard(*nowhere);
        return {*nowhere + " — текст оставлен в буфере обмена"};
    }
    std::string target = deps_.accessibility.frontApplicationName().value_or("");
    auto prepared = prepare(text, target);

    auto& pasteboard = deps_.pasteboard;
    // Where the clipboard may not carry the text to the other application, it goes straight in
    // at the caret when the field takes that; no clipboard is touched then.
    if (!pasteboard.reachesOtherApplications()) {
        auto element = deps_.accessibility.focusedElement();
        if (element && element->insertText(prepared.text)) {
            remember(target, prepared.text);
            return {prepared.note + ", прямо в поле", true};
        }
    }
    // While the clipboard still holds the previous paste, the text to bring back is the one
    // that was there before that paste.
    std::optional<std::string> previous = (pendingRestore_ && pendingRestore_->mine == pasteboard.changeCount())
                                              ? pendingRestore_->previous
                                              : pasteboard.string(plainTextType);
    // A paste now would bring whatever the clipboard held before.
    if (!putOnPasteboard(prepared.text)) return refusedByClipboard(prepared.note);
    if (focus != TextFocus::editable) return pasteBlind(prepared, target);
    std::int64_t mine = pasteboard.changeCount();
    if (!deps_.keys.postPaste()) return pasteNotPosted(prepared);
    pendingRestore_ = PendingRestore{mine, previous};
    remember(target, prepared.text);

    deps_.mainQueue.postAfter(restoreDelay, [this, alive = std::weak_ptr<int>(alive_), mine, previous] {
        if (alive.lock()) restore(mine, previous);
    });
    return {prepared.note, true};
}

Inserter::Outcome Inserter::pasteBlind(const Prepared& prepared, const std::string& targetApp) {
    // Nothing tells whether the paste lands, so the clipboard keeps the text for the user.
    pendingRestore_.reset();
    if (!deps_.pasteboard.reachesOtherApplications())
        return {prepared.note + "; фокус не виден, а Ctrl+V принёс бы прежний буфер — текст оставлен в буфере обмена"};
    if (!deps_.keys.postPaste()) return pasteNotPosted(prepared);
    remember(targetApp, prepared.text);
    return {.note = prepared.note + "; фокус не виден — Ctrl+V вслепую, текст оставлен в буфере обмена", .blind = true};
}

Inserter::Outcome Inserter::pasteNotPosted(const Prepared& prepared) {
    // Restoring would take away the only copy the user can still paste.
    pendingRestore_.reset();
    return {prepared.note + "; вставить не вышло — текст оставлен в буфере обмена"};
}

Inserter::Outcome Inserter::refusedByClipboard(const std::string& note) {
    pendingRestore_.reset(); // nothing of ours is on the clipboard to restore over
    return {note + "; буфер обмена не принял текст — не вставляю", false, false};
}

void Inserter::remember(const std::string& targetApp, const std::string& inserted) {
    lastApp_ = targetApp;
    lastAt_ = now();
    lastText_ = inserted;
    lineStart_ = endsWithLineBreak(inserted);
}

void Inserter::restore(std::int64_t mine, const std::optional<std::string>& previous) {
    if (pendingRestore_ && pendingRestore_->mine == mine) pendingRestore_.reset();
    auto& pasteboard = deps_.pasteboard;
    if (pasteboard.changeCount() != mine) return; // someone copied meanwhile
    pasteboard.clearContents();
    if (previous) pasteboard.setString(*previous, plainTextType);
}

bool Inserter::copyToClipboard(const std::string& text) { return putOnPasteboard(text); }

void Inserter::noteTyping(std::uint16_t keyCode, bool commandHeld) {
    if (commandHeld) return;
    lineStart_ = std::find(breakingKeys.begin(), breakingKeys.end(), keyCode) != breakingKeys.end();
}

} // namespace parlix
