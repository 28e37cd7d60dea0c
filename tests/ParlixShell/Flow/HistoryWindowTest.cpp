/*
 * Runs a HistoryWindow against fake windows, clipboard and link opener, with real records in a
 * sealed home. The page template is reduced to its two placeholders, so what the window loads into
 * a page can be read back as JSON. Tests put records into the history, call show() or reload(),
 * and post messages on the "bridge" channel as the page would. They then look at the loaded pages,
 * the clipboard, the opened links, the remaining records and the log lines gathered by the
 * fixture.
 */
#include "ParlixShell/Flow/HistoryWindow.hpp"

#include "ParlixShell/Dictation/Inserter.hpp"
#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "platform/accessibility/FakeAccessibility.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "platform/launch/FakeUrlOpener.hpp"
#include "platform/pasteboard/FakePasteboard.hpp"
#include "platform/ui/FakePageWindow.hpp"
#include "tests/ParlixShell/SealedHome.hpp"

#include <gtest/gtest.h>

using namespace parlix;
using platform::Json;

namespace {

class HistoryWindowTest : public ::testing::Test {
protected:
    HistoryWindowTest() {
        home.useFixedKey();
        // With the lock off, records can be read and deleted without the owner confirming first.
        home.settings.set("archive_lock", false);
        // The window member is already built when this body runs, so the tests rely on the
        // template being read when a page is made, not at construction. The bar between the
        // placeholders is what lastPage() splits on.
        platform::files::writeAtomically(page, std::string("__SETUP__|__DATA__"));
    }

    // Returns the record so that a test can name its id in a message.
    HistoryRecord stored(const std::string& text) {
        HistoryRecord record;
        record.text = text;
        record.at = std::chrono::system_clock::now();
        EXPECT_TRUE(home.history.append(record));
        return record;
    }
    // Call show() first: at(0) throws while no window has been made.
    platform::ui::FakePageWindow& shown() { return *windows.made().at(0); }
    // The two JSON halves of the last page.
    std::pair<Json, Json> lastPage() {
        const auto& text = shown().pages().back();
        // Splits at the first bar, so the setup half must not contain one; a bar inside a record's
        // text does no harm.
        auto bar = text.find('|');
        return {Json::parse(text.substr(0, bar)), Json::parse(text.substr(bar + 1))};
    }
    void post(const std::string& body, bool mainFrame = true) { shown().post("bridge", body, mainFrame); }

    // Members are built in this order and destroyed in reverse. The queue needs the clock, the
    // inserter needs the three fakes and the queue, and the window refers to nearly everything
    // above it, so it stays last.
    testsupport::SealedHome home;
    std::filesystem::path page = home.path() / "history.html";
    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue queue{clock};
    platform::accessibility::FakeAccessibility accessibility;
    platform::pasteboard::FakePasteboard pasteboard;
    platform::pasteboard::FakeKeyPoster keys;
    Inserter inserter{{accessibility, pasteboard, keys, queue}};
    platform::ui::FakePageWindowFactory windows;
    platform::launch::FakeUrlOpener opener;
    std::vector<std::string> lines;
    HistoryWindow window{{.history = home.history,
                          .i18n = home.i18n,
                          .windows = windows,
                          .opener = opener,
                          .inserter = inserter,
                          .pageFile = page,
                          .title = "Parlix",
                          .log = [this](std::string_view line) { lines.emplace_back(line); }}};
};

} // namespace

TEST_F(HistoryWindowTest, ShowMakesOneWindowAndRebuildsThePageEachTime) {
    window.show();
    // Stored between the two calls, so the single record on the last page shows that the second
    // show() read the history again.
    stored("новая");
    window.show("history");
    ASSERT_EQ(windows.made().size(), 1u);
    EXPECT_EQ(shown().registrations(), 1);
    EXPECT_EQ(shown().presented(), 2);
    EXPECT_EQ(shown().style().title, "Parlix");
    EXPECT_EQ(shown().style().contentSize, (platform::ui::Size{520, 680}));
    ASSERT_EQ(shown().pages().size(), 2u);
    EXPECT_EQ(lastPage().second.size(), 1u);
}

TEST_F(HistoryWindowTest, TheTabIsRememberedOnlyWhenOffered) {
    window.show();
    post(R"({"action":"tab","key":"notes"})");
    EXPECT_EQ(window.tab(), "notes");
    window.reload();
    // The remembered tab stays "notes", but the page is told "history": a remembered tab that is
    // not on offer falls back when the page is built.
    EXPECT_EQ(lastPage().first.at("tab"), "history");
    post(R"({"action":"tab","key":5})");
    EXPECT_EQ(window.tab(), "notes");
}

TEST_F(HistoryWindowTest, DeleteAndClearRemoveRecords) {
    auto first = stored("один");
    stored("два");
    stored("три");
    window.show();
    post(R"({"action":"delete","id":"not-a-uuid"})");
    // An id that does not parse is dropped without a log line.
    EXPECT_TRUE(lines.empty());
    post(Json({{"action", "delete"}, {"id", first.id.string()}}).dump());
    EXPECT_EQ(lines, std::vector<std::string>{"история: запись удалена (заметка, если была, осталась)"});
    EXPECT_EQ(shown().pages().size(), 1u) << "delete does not reload";
    post(R"({"action":"clear"})");
    EXPECT_TRUE(home.history.records().empty());
    // One line came from the delete; clearing the two remaining records adds two more.
    EXPECT_EQ(lines.size(), 3u);
    // Unlike delete, clear loads a new page, here with an empty record list.
    EXPECT_EQ(lastPage().second, Json::array());
}

TEST_F(HistoryWindowTest, CopySiteAndForeignMessages) {
    window.show();
    post(R"({"action":"copy","text":"скопируй"})");
    EXPECT_EQ(pasteboard.contents().at(platform::pasteboard::plainTextType), "скопируй");
    post(R"({"action":"copy"})");
    // A copy message without text still writes, and replaces the earlier contents with an empty
    // string.
    EXPECT_EQ(pasteboard.contents().at(platform::pasteboard::plainTextType), "");
    EXPECT_TRUE(lines.empty());
    pasteboard.refuses = true;
    post(R"({"action":"copy","text":"не выйдет"})");
    EXPECT_EQ(lines, std::vector<std::string>{"история: буфер обмена не принял текст — не скопировано"});
    post(R"({"action":"site"})");
    EXPECT_EQ(opener.opened(), std::vector<std::string>{HistoryWindow::siteURL});
    post(R"({"action":"site"})", false); // from a frame inside the page
    post(R"(["site"])");
    post(R"({"action":1})");
    // The count is still one: a message from a subframe, a body that is not an object and an
    // action that is not a string each open nothing.
    EXPECT_EQ(opener.opened().size(), 1u);
}

TEST_F(HistoryWindowTest, AMissingTemplateLeavesThePageAlone) {
    window.show();
    std::filesystem::remove(page);
    window.show();
    EXPECT_EQ(shown().pages().size(), 1u);
    // These two bytes are not valid UTF-8, so the file exists but cannot be used as text. The
    // result is the same as for a missing file: no new page is loaded.
    platform::files::writeAtomically(page, std::string("\xff\xfe"));
    window.reload();
    EXPECT_EQ(shown().pages().size(), 1u);
}
