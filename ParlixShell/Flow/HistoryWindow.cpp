/*
 * Shows the history in a page window and carries out what the page asks for. show() makes the
 * window once, connects the "bridge" handler, then fills and loads the page; later messages come
 * back through userContentController(). The remembered tab links the two directions: a message
 * changes it, and the next fill opens the page on it.
 */
#include "ParlixShell/Flow/HistoryWindow.hpp"

#include "ParlixShell/Dictation/Inserter.hpp"
#include "ParlixShell/Flow/HistoryPage.hpp"
#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/Unicode.hpp"

namespace parlix {
namespace {

using platform::Json;

// A missing member and one of another type look the same to the callers, so a numeric id is
// ignored, not converted.
std::optional<std::string> stringMember(const Json& body, const char* name) {
    auto member = body.find(name);
    if (member == body.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

std::optional<std::string> readTemplate(const std::filesystem::path& file) {
    try {
        auto text = platform::files::readText(file);
        if (!platform::unicode::isValidUtf8(text)) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

HistoryWindow::HistoryWindow(Dependencies dependencies)
    : deps_(std::move(dependencies)), log_(deps_.log ? deps_.log : [](std::string_view line) { parlix::say(line); }) {}

// The message handler holds a weak reference to alive_. Dropping it before the members are
// destroyed makes a message that arrives during or after teardown do nothing.
HistoryWindow::~HistoryWindow() { alive_.reset(); }

void HistoryWindow::show(const std::optional<std::string>& tab) {
    if (!window_) {
        window_ = deps_.windows.makePageWindow({.title = deps_.title});
        window_->addScriptMessageHandler(
            "bridge", [this, alive = std::weak_ptr<int>(alive_)](const platform::ui::ScriptMessage& message) {
                if (alive.lock()) userContentController(message);
            });
    }
    // Stored before reload(), which builds the page from tab_. Without a tab the last one stays.
    if (tab) tab_ = *tab;
    reload();
    window_->present();
}

void HistoryWindow::reload() {
    if (!window_) return;
    auto page = readTemplate(deps_.pageFile);
    if (!page) return;
    window_->loadHTMLString(HistoryPage::fill(deps_.i18n, *page, deps_.history.all(), tab_));
}

// Ignores an id that is not a UUID. It does not reload the page: "delete" leaves that out, and
// "clear" reloads once after its loop.
void HistoryWindow::deleteRecord(const std::string& id) {
    auto uuid = platform::Uuid::parse(id);
    if (!uuid) return;
    if (deps_.history.store().remove(*uuid)) say("история: запись удалена (заметка, если была, осталась)");
}

void HistoryWindow::userContentController(const platform::ui::ScriptMessage& message) {
    // Messages from embedded frames and bodies that are not objects are dropped before any member
    // is read.
    if (!message.isMainFrame || !message.body || !message.body->is_object()) return;
    const Json& body = *message.body;
    auto action = stringMember(body, "action");
    if (!action) return;
    if (*action == "copy") {
        // The page shows no result of a copy, so a refusal goes to the log alone.
        if (!deps_.inserter.copyToClipboard(stringMember(body, "text").value_or("")))
            say("история: буфер обмена не принял текст — не скопировано");
    } else if (*action == "delete") {
        if (auto id = stringMember(body, "id")) deleteRecord(*id);
    } else if (*action == "clear") {
        for (const auto& record : deps_.history.all())
            deleteRecord(record.id.string());
        reload();
    } else if (*action == "site") {
        deps_.opener.open(siteURL);
    } else if (*action == "tab") {
        // Kept as given and without a reload; HistoryPage::setup replaces a key it does not offer
        // when the page is next filled.
        if (auto key = stringMember(body, "key")) tab_ = *key;
    }
}

} // namespace parlix
