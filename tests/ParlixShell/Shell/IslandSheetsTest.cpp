/*
 * Drives the island's sheets and hints through the same JSON messages the page posts, then checks
 * the scripts the island sends back. takeScripts() hands over what was sent since the last call
 * and empties the list, so a test calls it once to drop earlier traffic and again to read the
 * result. Time moves solely through advance(), which makes the hint timers exact to a hundredth of
 * a second.
 */
#include "platform/core/Json.hpp"
#include "tests/ParlixShell/GeometryPrinters.hpp"
#include "tests/ParlixShell/IslandRig.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parlix;
using testsupport::IslandRig;

namespace {

// Leaves the page loaded and drops the scripts and journal entries of that loading, so a test sees
// just what it causes itself. The settings tree holds a single row, which keeps the setPrefs text
// short enough to compare whole.
struct SheetsIsland : IslandRig {
    explicit SheetsIsland(const char* settings = nullptr) {
        if (settings) home.writeSettings(settings);
        hooks.settingsTree = [] { return platform::Json::parse(R"([{"key": "record_mode"}])"); };
        load();
        takeScripts();
        journal->clear();
    }
};

// The script expected each time a hint's time runs out.
const std::string clearHint = "window.setHint && setHint('')";

} // namespace

TEST(IslandSheets, AnotherSheetReplacesTheOpenOneWithoutClosingIt) {
    SheetsIsland rig;
    rig.post(R"({"action": "prefs"})");
    rig.takeScripts();
    rig.post(R"({"action": "history"})");
    auto scripts = rig.takeScripts();
    // The count matters as much as the contents: a real close of the first sheet would add
    // setPrefsOpen(false) as a fourth script.
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_EQ(scripts[0], "window.markCloser && markCloser(document.getElementById('history'))");
    // rfind with position 0 can match only at the very start, so a result of 0 means the script
    // begins with this call. The rows that follow are left unchecked.
    EXPECT_EQ(scripts[1].rfind("window.setPrefs && setPrefs(", 0), 0u);
    EXPECT_EQ(scripts[2], "window.setPrefsOpen && setPrefsOpen(true)");
    EXPECT_EQ(rig.island->sheetOwnerId(), "history");
}

TEST(IslandSheets, ThePlacementSubPageIsShownUntilTheSheetCloses) {
    SheetsIsland rig;
    rig.post(R"({"action": "prefs"})");
    rig.island->setSettingsPage("place");
    rig.takeScripts();
    // Changing a setting sends the rows again. One script must come, and it must still describe
    // the sub-page: its back row and its title, not the root list.
    rig.post(R"({"action": "set", "key": "island_pill", "value": "plus"})");
    auto refreshed = rig.takeScripts();
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_NE(refreshed[0].find(R"("key":"island_place_back")"), std::string::npos);
    EXPECT_NE(refreshed[0].find("'Placement', '', '')"), std::string::npos);

    // The chosen page survives a refresh but not a close. Without the reset, the next opening
    // would start inside Placement; here pushPrefs() sends the root rows from the hook again.
    rig.island->closeSheets();
    EXPECT_EQ(rig.island->settingsPage(), "");
    rig.takeScripts();
    rig.island->pushPrefs();
    EXPECT_EQ(rig.takeScripts(),
              std::vector<std::string>{R"(window.setPrefs && setPrefs([{"key":"record_mode"}], 'Settings', '', ''))"});
}

TEST(IslandSheets, RowsThatCannotBeWrittenOpenNothing) {
    IslandRig rig;
    // The bytes ff fe are not valid UTF-8, so the tree can be built in memory but not turned into
    // JSON text for the page.
    rig.hooks.settingsTree = [] { return platform::Json::array({{{"key", "bad"}, {"title", "\xff\xfe"}}}); };
    rig.load();
    rig.takeScripts();
    rig.post(R"({"action": "prefs"})");
    EXPECT_TRUE(rig.takeScripts().empty());
    EXPECT_FALSE(rig.island->isSheetOpen());
    // The panel keeps its resting size. Growing it before the rows are known to be writable would
    // leave a large panel with no sheet in it.
    EXPECT_EQ(rig.panel().frame().size(), (platform::ui::Size{44, 48}));
}

TEST(IslandSheets, EachFlashClearsAfterItsOwnTimeAndAnOlderClearRemovesANewerHint) {
    SheetsIsland rig;
    // A flash without a duration lasts 2 s, and a newer flash does not cancel the older timer. The
    // first hint comes at 0 s and the second at 1 s. The first timer fires at 2 s and wipes the
    // second hint, then the second timer fires at 3 s and clears once more.
    rig.island->flash("first");
    rig.advance(1.0);
    rig.island->flash("second");
    EXPECT_EQ(rig.takeScripts(),
              (std::vector<std::string>{"window.setHint && setHint('first')", "window.setHint && setHint('second')"}));
    rig.advance(0.99);
    EXPECT_TRUE(rig.takeScripts().empty());
    rig.advance(0.01);
    EXPECT_EQ(rig.takeScripts(), std::vector<std::string>{clearHint}) << "the second hint goes 1 s after it came";
    rig.advance(1.0);
    EXPECT_EQ(rig.takeScripts(), std::vector<std::string>{clearHint});
}

TEST(IslandSheets, OnlyAFlashWithItsOwnDurationFoldsLineFeeds) {
    SheetsIsland rig;
    // With a duration the line feed becomes a space; without one it stays and is escaped inside
    // the script string. The two timers run side by side, the default one ending at 2 s and this
    // one at 5 s.
    rig.island->flash("two\nlines", 5);
    rig.island->flash("two\nlines");
    EXPECT_EQ(rig.takeScripts(), (std::vector<std::string>{"window.setHint && setHint('two lines')",
                                                           "window.setHint && setHint('two\\nlines')"}));
    rig.advance(2.0);
    EXPECT_EQ(rig.takeScripts().size(), 1u);
    rig.advance(3.0);
    EXPECT_EQ(rig.takeScripts(), std::vector<std::string>{clearHint});
}

TEST(IslandSheets, AHintRaisedBeforeThePageIsUpIsShownOnceItLoadsForItsWholeTime) {
    IslandRig rig;
    rig.launch();
    rig.island->flash("offline", 6);
    rig.island->flash("later\nnotice", 5);
    // Ten seconds is longer than both durations, so a timer started by flash() itself would have
    // expired by now. The waiting hint's 5 s begin with the load instead: nothing at 4.99 s, the
    // clear at 5 s.
    rig.advance(10);
    rig.takeScripts();
    rig.load();
    auto scripts = rig.takeScripts();
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "window.setHint && setHint('later notice')"), 1);
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "window.setHint && setHint('offline')"), 0)
        << "only the newest waiting hint is shown";
    rig.advance(4.99);
    EXPECT_TRUE(rig.takeScripts().empty());
    rig.advance(0.01);
    EXPECT_EQ(rig.takeScripts(), std::vector<std::string>{clearHint});

    // A hint cleared before the page is up is not shown.
    IslandRig cleared;
    cleared.launch();
    cleared.island->showHint("gone");
    cleared.island->clearHint();
    cleared.load();
    auto loaded = cleared.takeScripts();
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), "window.setHint && setHint('gone')"), 0);
}

TEST(IslandSheets, OpenSheetsTakeThePointerAndKeepTheirSize) {
    SheetsIsland rig;
    rig.post(R"({"action": "prefs"})");
    // The sheet is 416 wide and 430 high, with its origin at 1012, 12.
    EXPECT_EQ(rig.panel().frame(), (platform::ui::Rect{1012, 12, 416, 430}));
    // A sheet keeps the panel where it is: no capsule growth, no delayed shrink.
    rig.island->showState("recording");
    // 900 is far wider than the sheet's 416, so a request that got through would show in the frame
    // checked below.
    rig.post(R"({"action": "need_width", "width": 900})");
    rig.island->scheduleShrink();
    rig.advance(1.0);
    EXPECT_EQ(rig.panel().frame().size(), (platform::ui::Size{416, 430}));
    // The point lies well outside the panel. Click-through must stay off even so, or clicks meant
    // for the sheet would land in the window beneath.
    rig.island->updateClickThrough({-100, -100});
    EXPECT_FALSE(rig.island->clickThrough());
    EXPECT_FALSE(rig.panel().ignoresMouseEvents());
}

TEST(IslandSheets, TheKeyboardIsTheIslandsWhileASheetIsShownAndOnlyThen) {
    // Its lists answer arrows, Enter and Escape only with the keyboard; a panel that kept it
    // after the sheet would take the typing meant for the field below.
    SheetsIsland rig;
    EXPECT_FALSE(rig.panel().takesKeyboard()) << "at rest";
    struct Step {
        const char* action;
        bool holds;
    };
    // The steps share one rig, and each starts from what the previous one left. The last shows
    // that an action the island does not know gives the keyboard up too.
    for (const Step& step : {Step{R"({"action": "prefs"})", true}, Step{R"({"action": "history"})", true},
                             Step{R"({"action": "prefs", "on": false})", false},
                             Step{R"({"action": "language_list"})", true}, Step{R"({"action": "close_sheets"})", false},
                             Step{R"({"action": "prefs"})", true}, Step{R"({"action": "no_such_control"})", false}}) {
        SCOPED_TRACE(step.action);
        rig.post(step.action);
        EXPECT_EQ(rig.panel().takesKeyboard(), step.holds);
    }
    // Seven steps make six changes, because going from prefs to history keeps the keyboard and
    // must not ask the panel again.
    EXPECT_EQ(rig.journalWith("panel.setTakesKeyboard").size(), 6u) << "asked once per change";
}
