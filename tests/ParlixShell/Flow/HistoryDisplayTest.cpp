// The history page in a real window on a private X display: the page the application fills in
// runs its script, shows the records, and its buttons reach the native side through "bridge".
#include "ParlixShell/Dictation/Inserter.hpp"
#include "ParlixShell/Flow/HistoryWindow.hpp"
#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "platform/accessibility/FakeAccessibility.hpp"
#include "platform/dispatch/GLibMainQueue.hpp"
#include "platform/launch/FakeUrlOpener.hpp"
#include "platform/pasteboard/FakePasteboard.hpp"
#include "platform/pasteboard/Pasteboard.hpp"
#include "platform/ui/DesktopPageWindow.hpp"
#include "platform/ui/GtkRuntime.hpp"
#include "tests/ParlixShell/SealedHome.hpp"
#include "tests/support/BuildLocations.hpp"
#include "tests/support/GLibPump.hpp"
#include "tests/support/WebKitDisplaySuite.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>

using namespace parlix;

namespace {

using testsupport::pumpUntil;

// Desktop page windows whose last one the test can reach.
class Windows final : public platform::ui::PageWindowFactory {
public:
    std::unique_ptr<platform::ui::PageWindow> makePageWindow(const platform::ui::PageWindowStyle& style) override {
        auto window = std::make_unique<platform::ui::DesktopPageWindow>(style);
        last = window.get();
        return window;
    }
    platform::ui::DesktopPageWindow* last = nullptr;
};

// The history window over three sealed records (one with a text before translation, spoken
// 30 s, 20 s and 10 s on one day), its page loaded and drawn on a private display.
class HistoryDisplayTest : public testsupport::WebKitDisplaySuite {
protected:
    void SetUp() override {
        WebKitDisplaySuite::SetUp();
        if (IsSkipped()) return;

        home.useFixedKey();
        home.settings.set("archive_lock", false);
        const std::tuple<const char*, const char*, double> texts[] = {
            {"первая запись", "", 30}, {"second </script> record", "", 20}, {"третья", "the third", 10}};
        for (const auto& [text, raw, seconds] : texts) {
            HistoryRecord record;
            record.text = text;
            record.raw = raw;
            record.seconds = seconds;
            record.at = std::chrono::system_clock::now();
            ASSERT_TRUE(home.history.append(record));
        }
        window.show();
        ASSERT_NE(windows.last, nullptr);
        // The page loads on its own time: ask until it answers with its rows (bounded).
        std::string rows;
        for (int attempt = 0; attempt < 100 && rows != "3"; ++attempt)
            rows = ask("document.querySelectorAll('.row').length", 0.3);
        ASSERT_EQ(rows, "3");
    }

    platform::ui::DesktopPageWindow& page() { return *windows.last; }

    // The message dialog the page opened, once it shows; none after 10 s.
    static GtkWindow* shownDialog() {
        GtkWindow* found = nullptr;
        pumpUntil(
            [&] {
                GList* windows = gtk_window_list_toplevels();
                for (GList* it = windows; it; it = it->next) {
                    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
                        found = GTK_WINDOW(it->data);
                }
                g_list_free(windows);
                return found != nullptr;
            },
            10);
        return found;
    }

    // The value of a script expression in the page, as a string posted back through the bridge;
    // "(no answer)" when none came within `seconds`.
    std::string ask(const std::string& expression, double seconds = 10) {
        auto& page = *windows.last;
        const auto question = std::to_string(++asked);
        page.evaluateJavaScript("window.webkit.messageHandlers.bridge.postMessage({action: 'tab', key: '" + question +
                                ":' + String(" + expression + ")})");
        if (!pumpUntil([&] { return window.tab().starts_with(question + ":"); }, seconds)) return "(no answer)";
        return window.tab().substr(question.size() + 1);
    }

    testsupport::SealedHome home;
    platform::dispatch::GLibMainQueue mainQueue;
    platform::accessibility::FakeAccessibility accessibility;
    platform::pasteboard::FakePasteboard pasteboard;
    platform::pasteboard::FakeKeyPoster keys;
    Inserter inserter{{accessibility, pasteboard, keys, mainQueue}};
    Windows windows;
    platform::launch::FakeUrlOpener opener;
    HistoryWindow window{{.history = home.history,
                          .i18n = home.i18n,
                          .windows = windows,
                          .opener = opener,
                          .inserter = inserter,
                          .pageFile = testsupport::sourceTree() / "Resources/history.html",
                          .title = "Parlix"}};
    int asked = 0;
};

} // namespace

TEST_F(HistoryDisplayTest, TheHistoryPageShowsTheRecordsAndAnswersThroughTheBridge) {
    auto& page = *windows.last;
    // Copy on the row of the text with the closing script tag delivers that text unchanged.
    page.evaluateJavaScript("Array.prototype.find.call(document.querySelectorAll('.row'), function (row) {"
                            "  return row.querySelector('.text').textContent.indexOf('second') === 0;"
                            "}).querySelector('.acts button').click()");
    auto copied = [&] {
        auto found = pasteboard.contents().find(platform::pasteboard::plainTextType);
        return found == pasteboard.contents().end() ? std::string() : found->second;
    };
    ASSERT_TRUE(pumpUntil([&] { return !copied().empty(); }));
    EXPECT_EQ(copied(), "second </script> record");

    page.evaluateJavaScript("document.getElementById('site').click()");
    ASSERT_TRUE(pumpUntil([&] { return !opener.opened().empty(); }));
    EXPECT_EQ(opener.opened(), std::vector<std::string>{HistoryWindow::siteURL});

    // A navigation away from the page is refused: the bridge still answers afterwards.
    page.evaluateJavaScript("window.location.href = 'https://example.org/'");
    page.evaluateJavaScript("window.webkit.messageHandlers.bridge.postMessage({action: 'tab', key: 'still'})");
    ASSERT_TRUE(pumpUntil([&] { return window.tab() == "still"; }));
}

TEST_F(HistoryDisplayTest, TheTextBeforeTranslationHasOneLabelAndTheTilesFollowADelete) {
    EXPECT_EQ(ask("document.querySelector('.raw').textContent"), "Before AI cleanup: the third");
    const std::string tiles = "Array.prototype.map.call(document.querySelectorAll('.tile b'), "
                              "function (b) { return b.textContent; }).join(' ')";
    // Six words in 60 s, on one day: half a month of use at the monthly price of 15.
    EXPECT_EQ(ask(tiles), "3 6 6 $1");

    // Deleting the 30 s record of two words: the confirmation is a dialog with the application's
    // name, answered yes.
    page().evaluateJavaScript("Array.prototype.find.call(document.querySelectorAll('.row'), function (row) {"
                              "  return row.querySelector('.text').textContent === 'первая запись';"
                              "}).querySelectorAll('.acts button')[1].click()");
    GtkWindow* confirmation = shownDialog();
    ASSERT_NE(confirmation, nullptr);
    EXPECT_STREQ(gtk_window_get_title(confirmation), "Parlix");
    gtk_dialog_response(GTK_DIALOG(confirmation), GTK_RESPONSE_OK);
    EXPECT_EQ(ask("document.querySelectorAll('.row').length"), "2");
    EXPECT_EQ(ask(tiles), "2 4 8 $1");
    EXPECT_EQ(home.history.all().size(), 2u) << "the record is gone from the archive";
}

TEST_F(HistoryDisplayTest, PicturesOfThePageInEnglishAndRussian) {
    for (const char* language : {"en", "ru"}) {
        SCOPED_TRACE(language);
        home.i18n.set(language);
        window.show();
        // The page in this language, with its rows (asked until it answers, bounded).
        const std::string loaded = "document.querySelectorAll('.row').length + ' ' + "
                                   "(document.body.innerText.indexOf('" +
                                   home.i18n.t("history.title") + "') >= 0)";
        std::string shown;
        for (int attempt = 0; attempt < 100 && shown != "3 true"; ++attempt)
            shown = ask(loaded, 0.3);
        ASSERT_EQ(shown, "3 true");
        const auto artifacts = testsupport::buildTree() / "artifacts";
        std::filesystem::create_directories(artifacts);
        const auto file = artifacts / (std::string("history-") + language + ".png");
        std::filesystem::remove(file);
        std::optional<bool> written;
        page().writeSnapshot(file, [&written](bool ok) { written = ok; });
        ASSERT_TRUE(pumpUntil([&] { return written.has_value(); }, 30));
        EXPECT_TRUE(*written);
        EXPECT_GT(std::filesystem::file_size(file), 0u);
    }
}
