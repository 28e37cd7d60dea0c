// The history page in a real window on a private X display: the page the application fills in
// runs its script, shows the records, and its buttons reach the native side through "bridge".
#include "ParlixShell/Companions/HistoryWindow.hpp"
#include "ParlixShell/Dictation/Inserter.hpp"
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
#include "tests/support/GLibPump.hpp"
#include "tests/support/ProcessHome.hpp"
#include "tests/support/WebKitSession.hpp"
#include "tests/support/XvfbDisplay.hpp"

#include <gtest/gtest.h>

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

} // namespace

TEST(HistoryDisplay, TheHistoryPageShowsTheRecordsAndAnswersThroughTheBridge) {
    testsupport::ProcessHome processHome; // what the desktop libraries keep stays in it
    testsupport::SealedHome home;
    testsupport::XvfbDisplay display;
    if (!display.running()) GTEST_SKIP() << display.error();
    testsupport::useWebKitEnvironment(processHome.path());
    ASSERT_NO_THROW(platform::ui::requireGtk());

    home.useFixedKey();
    home.settings.set("archive_lock", false);
    for (const char* text : {"первая запись", "second </script> record", "третья"}) {
        HistoryRecord record;
        record.text = text;
        record.seconds = 3;
        record.at = std::chrono::system_clock::now();
        ASSERT_TRUE(home.history.append(record));
    }

    platform::dispatch::GLibMainQueue mainQueue;
    platform::accessibility::FakeAccessibility accessibility;
    platform::pasteboard::FakePasteboard pasteboard;
    platform::pasteboard::FakeKeyPoster keys;
    Inserter inserter({accessibility, pasteboard, keys, mainQueue});
    Windows windows;
    platform::launch::FakeUrlOpener opener;
    HistoryWindow window({.history = home.history,
                          .i18n = home.i18n,
                          .windows = windows,
                          .opener = opener,
                          .inserter = inserter,
                          .pageFile = PARLIX_SOURCE_DIR "/Resources/history.html",
                          .title = "Parlix"});
    window.show();
    ASSERT_NE(windows.last, nullptr);

    // The page's script ran and drew one row per record, each with its buttons.
    auto& page = *windows.last;
    // The page loads on its own time: ask until it answers with its rows (bounded).
    auto rowsDrawn = [&] { return window.tab() == "3"; };
    for (int attempt = 0; attempt < 100 && !rowsDrawn(); ++attempt) {
        page.evaluateJavaScript("window.webkit.messageHandlers.bridge.postMessage({action: 'tab', key: "
                                "String(document.querySelectorAll('.row').length)})");
        pumpUntil(rowsDrawn, 0.3);
    }
    ASSERT_TRUE(rowsDrawn()) << "rows drawn: " << window.tab();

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
