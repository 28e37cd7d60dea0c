/*
 * Posts JSON messages to an island as its page would and checks the effects: hooks called, scripts
 * sent back, log lines and the panel's frame. takeScripts() hands over the scripts gathered since
 * its previous call and clears them, so each check covers only what followed the last one. Delayed
 * effects are reached by moving the rig's clock with advance(). Tests that need hooks or settings
 * in place before loading use IslandRig directly; the others use BridgeIsland, which loads in its
 * constructor.
 */
#include "platform/core/Json.hpp"
#include "tests/ParlixShell/GeometryPrinters.hpp"
#include "tests/ParlixShell/IslandRig.hpp"

#include <gtest/gtest.h>

using namespace parlix;
using platform::ui::Rect;
using testsupport::IslandRig;

namespace {

// The four calls travel as one script, so they are expected as a single entry and the line breaks
// and indents count.
const std::string unavailableReset = "  window.markCloser && markCloser(null);\n"
                                     "  window.setPrefsOpen && setPrefsOpen(false);\n"
                                     "  window.setPicker && setPicker(false);\n"
                                     "  window.setHint && setHint('Пока недоступно');";
// The list is empty because BridgeIsland sets no settingsTree hook.
const std::string settingsPrefs = "window.setPrefs && setPrefs([], 'Settings', '', '')";

// A loaded island whose journal and scripts start empty.
struct BridgeIsland : IslandRig {
    BridgeIsland() {
        load();
        // Loading sends scripts and journal entries of its own; both are dropped here so that
        // tests can compare complete lists.
        takeScripts();
        journal->clear();
    }
    std::vector<std::string> hooksCalled() const { return journalWith("hook: "); }
};

} // namespace

TEST(IslandBridge, MessagesReachTheirActionsAndMalformedOnesAreIgnored) {
    struct Case {
        const char* body;
        bool mainFrame;
        std::vector<std::string> hooks;
        std::vector<std::string> scripts;
    };
    // An empty pair of lists means that the message had no visible effect. A well-formed but
    // unknown action is different: "Record" gets the reset script, while a missing or non-text
    // action gets nothing.
    const Case cases[] = {
        // Only the page itself may post, and only a JSON object with a text action.
        {R"({"action": "record"})", false, {}, {}},
        {R"(["record"])", true, {}, {}},
        {R"("record")", true, {}, {}},
        {R"({"width": 3})", true, {}, {}},
        {R"({"action": 7})", true, {}, {}},
        {R"({"action": "insert_last"})", true, {"hook: insertLastRecord"}, {}},
        {R"({"action": "language"})", true, {"hook: cycleLanguage"}, {}},
        {R"({"action": "uilang"})", true, {"hook: handleUilang"}, {}},
        {R"({"action": "expand"})", true, {}, {"window.setExpanded && setExpanded(true)"}},
        {R"({"action": "ready"})", true, {}, {}},
        {R"({"action": "level"})", true, {}, {}},
        {R"({"action": "dismiss"})", true, {}, {}},
        // "set" needs a text key; the value is passed as it came, or as none.
        {R"({"action": "set", "key": "language", "value": "ru"})",
         true,
         {R"(hook: applySetting(language, "ru"))"},
         {settingsPrefs}},
        {R"({"action": "set", "key": "island_gap", "value": {"x": [1]}})",
         true,
         {R"(hook: applySetting(island_gap, {"x":[1]}))"},
         {settingsPrefs}},
        {R"({"action": "set", "key": "record_mode"})",
         true,
         {"hook: applySetting(record_mode, none)"},
         {settingsPrefs}},
        {R"({"action": "set", "value": 1})", true, {}, {}},
        {R"({"action": "set", "key": 5, "value": 1})", true, {}, {}},
        // Geometry messages without their required members change nothing.
        {R"({"action": "need_width"})", true, {}, {}},
        {R"({"action": "need_width", "width": "wide", "name": "hint"})", true, {}, {}},
        {R"({"action": "need_height", "height": 300})", true, {}, {}},
        {R"({"action": "need_height", "height": 300, "name": "pill"})", true, {}, {}},
        {R"({"action": "need_height", "height": 1e300, "name": "hint"})", true, {}, {}},
        {R"({"action": "need_height", "height": -5, "name": "hint"})", true, {}, {}},
        {R"({"action": "bounds", "x": 1, "y": 2, "w": 3})", true, {}, {}},
        // Matching is exact and case-sensitive.
        {R"({"action": "Record"})", true, {}, {unavailableReset}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + std::string(c.mainFrame ? "" : " (child frame)"));
        // Each case gets its own island, so no state carries over from one message to the next.
        BridgeIsland rig;
        auto frame = rig.panel().frame();
        rig.post(c.body, c.mainFrame);
        EXPECT_EQ(rig.hooksCalled(), c.hooks);
        EXPECT_EQ(rig.takeScripts(), c.scripts);
        EXPECT_EQ(rig.panel().frame(), frame);
        // None of these messages carries complete bounds, so the hit rectangle must still be
        // unset.
        EXPECT_FALSE(rig.island->hitRect());
    }
}

// The cancel arrives while the capture is still arming. The scripts are read once at the end, so
// the list also shows that "record" added nothing beyond these two calls.
TEST(IslandBridge, RecordAsksForTheMicrophoneAndEitherCancelSettlesTheCapture) {
    for (const char* cancel : {"cancel", "rec_cancel"}) {
        SCOPED_TRACE(cancel);
        BridgeIsland rig;
        rig.post(R"({"action": "record"})");
        EXPECT_EQ(rig.island->capture().phase(), CapturePhase::arming);
        rig.post(std::string(R"({"action": ")") + cancel + R"("})");
        EXPECT_EQ(rig.island->capture().phase(), CapturePhase::idle);
        EXPECT_EQ(rig.takeScripts(), (std::vector<std::string>{"window.setState && setState('idle')",
                                                               "window.setTape && setTape(false)"}));
        EXPECT_TRUE(rig.hooksCalled().empty());
    }
}

TEST(IslandBridge, AnUnknownActionIsLoggedSafelyAndItsHintClearsAfterTwoPointFourSeconds) {
    BridgeIsland rig;
    // The JSON escape decodes to a real line end, and the log must show it as a backslash and an
    // n. Otherwise a message could start a log line of its own that looks like the program's.
    rig.post(R"({"action": "zoom\nзапуск Parlix"})");
    ASSERT_EQ(rig.logLines().size(), 1u);
    EXPECT_EQ(rig.logLines()[0], "из вёрстки — zoom\\nзапуск Parlix (обработчика ещё нет, возвращаю ряд)");
    EXPECT_EQ(rig.takeScripts(), std::vector<std::string>{unavailableReset});
    // 2.3 s is just short of the delay, and the further 0.1 s completes the 2.4 s.
    rig.advance(2.3);
    EXPECT_TRUE(rig.takeScripts().empty());
    rig.advance(0.1);
    EXPECT_EQ(rig.takeScripts(), std::vector<std::string>{"window.setHint && setHint('')"});
    EXPECT_FALSE(rig.island->isSheetOpen()) << "the native sheet state is not touched";
}

TEST(IslandBridge, HistoryTwiceOpensThenClosesTheHistorySheet) {
    BridgeIsland rig;
    rig.post(R"({"action": "history"})");
    // The order is part of the check: the closing button is marked, the rows are filled in, and
    // only then does the sheet open.
    auto opened = rig.takeScripts();
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[0], "window.markCloser && markCloser(document.getElementById('history'))");
    // The archive is locked at first: the sheet offers to open it.
    EXPECT_EQ(opened[1], "window.setPrefs && setPrefs([{\"action\":true,\"key\":\"archive_unlock:history\",\"title\":"
                         "\"Open history\",\"valueLabel\":\"\"}], 'History', 'history_open', 'All history')");
    EXPECT_EQ(opened[2], "window.setPrefsOpen && setPrefsOpen(true)");
    EXPECT_TRUE(rig.island->isSheetOpen());
    EXPECT_EQ(rig.island->sheetOwnerId(), "history");
    EXPECT_EQ(rig.panel().frame().size(), (platform::ui::Size{416, 430}));

    // The same message closes the sheet because its owner is already "history". Closing sends four
    // calls, and the mark on the button is removed last.
    rig.post(R"({"action": "history"})");
    EXPECT_FALSE(rig.island->isSheetOpen());
    EXPECT_EQ(
        rig.takeScripts(),
        (std::vector<std::string>{"window.setPrefsOpen && setPrefsOpen(false)", "window.setPicker && setPicker(false)",
                                  "window.setChoose && setChoose(false)", "window.markCloser && markCloser(null)"}));
    // The resting frame, from a 16 pt gap and paint margins of 4: x is 1440 - 44 - 16 + 4 = 1384
    // and y is 16 - 4 = 12.
    EXPECT_EQ(rig.panel().frame(), (Rect{1384, 12, 44, 48}));
}

TEST(IslandBridge, PrefsOpensTheSettingsOnItsFirstPageAndClosesWithOnFalse) {
    IslandRig wired;
    // The hook is set before load(), which BridgeIsland would already have called.
    wired.hooks.settingsTree = [] { return platform::Json::parse(R"([{"key": "language"}])"); };
    wired.load();
    wired.takeScripts();

    // "on" is text here and the sheet still opens: only the boolean false closes it.
    wired.post(R"({"action": "prefs", "on": "yes"})");
    ASSERT_TRUE(wired.island->isSheetOpen());
    EXPECT_EQ(wired.island->sheetOwnerId(), "settings");
    auto scripts = wired.takeScripts();
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_EQ(scripts[1], R"(window.setPrefs && setPrefs([{"key":"language"}], 'Settings', '', ''))");

    // The placement sub-page is left when the settings are asked for again.
    wired.island->setSettingsPage("place");
    wired.post(R"({"action": "prefs", "on": true})");
    EXPECT_EQ(wired.takeScripts()[1], R"(window.setPrefs && setPrefs([{"key":"language"}], 'Settings', '', ''))");
    // A "set" sends the rows again after the setting is applied, and they are still those of the
    // first page.
    wired.post(R"({"action": "set", "key": "noop"})");
    EXPECT_EQ(wired.takeScripts().back(), R"(window.setPrefs && setPrefs([{"key":"language"}], 'Settings', '', ''))");

    wired.post(R"({"action": "prefs", "on": false})");
    EXPECT_FALSE(wired.island->isSheetOpen());
    wired.post(R"({"action": "close_sheets"})");
    // Four closing calls for each of the two messages; the second is sent although the sheet is
    // already closed.
    EXPECT_EQ(wired.takeScripts().size(), 8u) << "closing twice sends the closing calls twice";
}

TEST(IslandBridge, WidthsAndHeightsFromThePageResizeThePanel) {
    BridgeIsland rig;
    auto& island = *rig.island;
    auto size = [&rig] { return rig.panel().frame().size(); };

    // An unnamed width widens the capsule, but only while something is going on.
    rig.post(R"({"action": "need_width", "width": 300})");
    EXPECT_EQ(size(), (platform::ui::Size{44, 48}));
    island.showState("recording");
    // The panel takes the larger of the dock's 416 and the capsule's width, so 300 would not show
    // and the 500 below does.
    EXPECT_EQ(size(), (platform::ui::Size{416, 104}));
    rig.post(R"({"action": "need_width", "width": 500})");
    EXPECT_EQ(size(), (platform::ui::Size{500, 104}));
    island.showState("idle");
    // Growing happens at once, but shrinking waits for shrinkDelay, so the clock has to move
    // before the small size appears.
    rig.advance(Island::shrinkDelay);
    EXPECT_EQ(size(), (platform::ui::Size{44, 48})) << "idle forgets the capsule width";

    // The expanded width moves only by 4 pt or more.
    rig.post(R"({"action": "need_width", "width": 419.99, "name": "expanded"})");
    EXPECT_EQ(island.measuredExpanded(), 416);
    rig.post(R"({"action": "need_width", "width": 420, "name": "expanded"})");
    EXPECT_EQ(island.measuredExpanded(), 420);
    EXPECT_EQ(size(), (platform::ui::Size{44, 48})) << "not expanded: no placement";

    rig.post(R"({"action": "need_width", "width": 100, "name": "sheet"})");
    EXPECT_EQ(island.sheetWidth(), 420) << "a sheet is never narrower than the dock";
    rig.post(R"({"action": "history"})");
    // With the sheet open its own width counts as soon as it exceeds the dock: 480 against 420.
    rig.post(R"({"action": "need_width", "width": 480, "name": "sheet"})");
    EXPECT_EQ(size(), (platform::ui::Size{480, 430}));
    // A dock that grows under the open sheet (another interface language) widens the panel at once.
    rig.post(R"({"action": "need_width", "width": 530, "name": "expanded"})");
    EXPECT_EQ(size(), (platform::ui::Size{530, 430}));
}

TEST(IslandBridge, AHintGrowsThePanelAtOnceAndShrinksAfterTheLastMessageCalms) {
    BridgeIsland rig;
    auto size = [&rig] { return rig.panel().frame().size(); };
    // The hint asks for 300, but the panel opens to at least the size of the dock, 416 by 104.
    rig.post(R"({"action": "need_width", "width": 300, "name": "hint"})");
    EXPECT_EQ(size(), (platform::ui::Size{416, 104}));
    rig.advance(0.2);
    rig.post(R"({"action": "need_width", "width": 0, "name": "hint"})");
    rig.advance(0.2);
    // This second zero restarts the wait. After the next 0.3 s, 0.5 s have passed since the first
    // zero but only 0.3 s since this one, so the panel is still large; 0.05 s more passes the 0.34
    // s limit.
    rig.post(R"({"action": "need_width", "width": 0, "name": "hint"})");
    rig.advance(0.3);
    EXPECT_EQ(size(), (platform::ui::Size{416, 104})) << "0.34 s after the last message, not the first";
    rig.advance(0.05);
    EXPECT_EQ(size(), (platform::ui::Size{44, 48}));
}

TEST(IslandBridge, AHintOfSeveralLinesGrowsThePanelToItsHeightUntilItGoes) {
    BridgeIsland rig;
    auto size = [&rig] { return rig.panel().frame().size(); };
    // Height and width come as separate messages, and the size is checked once both are in: both
    // exceed the dock's 416 by 104, so both are used.
    rig.post(R"({"action": "need_height", "height": 150, "name": "hint"})");
    rig.post(R"({"action": "need_width", "width": 600, "name": "hint"})");
    EXPECT_EQ(size(), (platform::ui::Size{600, 150}));
    // A one-line hint is lower than the dock: the dock's height stays.
    rig.post(R"({"action": "need_height", "height": 60, "name": "hint"})");
    // Half a second outlasts the 0.34 s shrink delay.
    rig.advance(0.5);
    EXPECT_EQ(size(), (platform::ui::Size{600, 104}));
    rig.post(R"({"action": "need_width", "width": 0, "name": "hint"})");
    // Width and height both have to go back to zero before the panel returns to its resting size.
    rig.post(R"({"action": "need_height", "height": 0, "name": "hint"})");
    rig.advance(0.5);
    EXPECT_EQ(size(), (platform::ui::Size{44, 48}));
}

TEST(IslandBridge, ColumnLayoutHeightsFollowThePage) {
    IslandRig rig;
    // The anchor must be in the settings before load(), since it decides the layout; the resting
    // panel is then 44 by 44 and not 44 by 48.
    rig.home.writeSettings(R"({"island_anchor": "left_middle"})");
    rig.load();
    auto size = [&rig] { return rig.panel().frame().size(); };
    EXPECT_EQ(size(), (platform::ui::Size{44, 44}));
    // This height does not show in the next size, because 260 is below the 430 of the open sheet.
    rig.post(R"({"action": "need_height", "height": 260, "name": "expanded"})");
    rig.post(R"({"action": "history"})");
    EXPECT_EQ(size(), (platform::ui::Size{416, 430}));
    rig.post(R"({"action": "need_height", "height": 520, "name": "sheet"})");
    EXPECT_EQ(size(), (platform::ui::Size{416, 520}));
    // 522 is only 2 away from the stored 520, so the threshold of 4 applies to heights as well.
    rig.post(R"({"action": "need_height", "height": 522, "name": "sheet"})");
    EXPECT_EQ(size(), (platform::ui::Size{416, 520})) << "less than 4 pt: unchanged";
    EXPECT_EQ(rig.island->sheetHeightNow(), 520);
}

TEST(IslandBridge, BoundsOfTheRestingShapeCorrectThePaintMargins) {
    BridgeIsland rig;
    // In the 44 by 48 panel this leaves 4 on the left, 44 - 4 - 36 = 4 on the right and 48 - 8 -
    // 36 = 4 below, so there is nothing to correct.
    rig.post(R"({"action": "bounds", "x": 4, "y": 8, "w": 36, "h": 36})");
    EXPECT_EQ(rig.island->hitRect(), (Rect{4, 8, 36, 36}));
    EXPECT_TRUE(rig.logLines().empty()) << "the margins already are 4 on the measured sides";

    // The margins become 6.7 on the left, 44 - 6.7 - 36 = 1.3 on the right, 9 above and 48 - 9 -
    // 35.2 = 3.8 below. The log drops the fractions, while paintPad() keeps them.
    rig.post(R"({"action": "bounds", "x": 6.7, "y": 9, "w": 36, "h": 35.2})");
    EXPECT_EQ(rig.logLines(), std::vector<std::string>{"поля краски: слева 6, справа 1, снизу 3, сверху 9"});
    EXPECT_EQ(rig.island->paintPad().left, 6.7);
    // The dot keeps its 16 pt from the edges: 1440 - 44 - 16 + 1.3, 16 - 3.8, rounded.
    EXPECT_EQ(rig.panel().frame(), (Rect{1381, 12, 44, 48}));

    rig.journal->clear();
    // The hit rectangle follows any complete bounds, but the margins are taken only from a shape
    // of about the resting size, and 40 by 40 is not one.
    rig.post(R"({"action": "bounds", "x": 0, "y": 0, "w": 40, "h": 40})");
    EXPECT_EQ(rig.island->hitRect(), (Rect{0, 0, 40, 40}));
    EXPECT_TRUE(rig.logLines().empty()) << "not the resting size: the margins stay";

    rig.post(R"({"action": "bounds", "x": 0, "y": 0, "w": 40})");
    EXPECT_EQ(rig.island->hitRect(), (Rect{0, 0, 40, 40})) << "h missing: unchanged";
    // A single coordinate out of range rejects the whole message, so the last good rectangle
    // stays.
    rig.post(R"({"action": "bounds", "x": 1e300, "y": 8, "w": 36, "h": 36})");
    rig.post(R"({"action": "bounds", "x": 4, "y": -1e300, "w": 36, "h": 36})");
    EXPECT_EQ(rig.island->hitRect(), (Rect{0, 0, 40, 40})) << "beyond any screen: unchanged";
    EXPECT_TRUE(rig.logLines().empty());
}

TEST(IslandBridge, LanguageListOpensTheLanguageSheet) {
    IslandRig rig;
    rig.hooks.languageTree = [] { return platform::Json::parse(R"([{"key": "language", "value": ""}])"); };
    rig.load();
    rig.takeScripts();
    rig.post(R"({"action": "language_list"})");
    // The sheet belongs to the "mic" button, which is therefore the one marked as its closer.
    EXPECT_EQ(rig.island->sheetOwnerId(), "mic");
    auto scripts = rig.takeScripts();
    EXPECT_EQ(scripts[0], "window.markCloser && markCloser(document.getElementById('mic'))");
    EXPECT_EQ(scripts[1], R"(window.setPrefs && setPrefs([{"key":"language","value":""}], 'Mode', '', ''))");
}

TEST(IslandBridge, TextArgumentsAreQuotedForThePage) {
    BridgeIsland rig;
    // The page receives texts inside single quotes, so an apostrophe or a backslash needs a
    // backslash before it; unescaped, the apostrophe would end the literal early.
    rig.island->flash("it's a \\ test");
    EXPECT_EQ(rig.takeScripts(), std::vector<std::string>{R"(window.setHint && setHint('it\'s a \\ test'))"});
    // A line end inside a text would break the script, so it travels as an escape.
    rig.island->flash("two\r\nlines");
    EXPECT_EQ(rig.takeScripts(), std::vector<std::string>{R"(window.setHint && setHint('two\r\nlines'))"});
    rig.island->showTape();
    EXPECT_EQ(rig.takeScripts(), std::vector<std::string>{"window.setTape && setTape(false)"});
}

TEST(IslandBridge, ASheetWhoseRowsNeedMoreThanTheFixedHeightGrowsThePanelInRowLayoutToo) {
    IslandRig rig;
    rig.load();
    auto size = [&rig] { return rig.panel().frame().size(); };
    rig.post(R"({"action": "need_width", "width": 100, "name": "sheet"})");
    // Measured at rest, the width is only remembered; it takes effect when the sheet opens, which
    // is then 530 wide although the sheet itself asked for 100.
    rig.post(R"({"action": "need_width", "width": 530, "name": "expanded"})"); // a wider dock, measured at rest
    // "on" is left out here, which opens the sheet just as true does.
    rig.post(R"({"action": "prefs"})");
    EXPECT_EQ(size(), (platform::ui::Size{530, 430}));
    // The height is the larger of the fixed 430 and what the rows need, so 470 is used and the 300
    // below falls back to 430.
    rig.post(R"({"action": "need_height", "height": 470, "name": "sheet"})");
    EXPECT_EQ(size(), (platform::ui::Size{530, 470})) << "the last row is not cut at the sheet's edge, nor the dock";
    rig.post(R"({"action": "need_height", "height": 300, "name": "sheet"})");
    EXPECT_EQ(size(), (platform::ui::Size{530, 430})) << "a short sheet keeps the fixed height";
    rig.post(R"({"action": "close_sheets"})");
    // Closing a sheet shrinks the panel at once: the clock is not moved here, unlike after a hint
    // or a recording.
    EXPECT_EQ(size(), (platform::ui::Size{44, 48}));
}
