/*
 * Drives the island through its tick by hand and checks how it answers the pointer, the
 * accessibility permission, the running programs and the displays. A test sets the fakes, ticks,
 * then reads the outcome from the panel's frame, the scripts sent to the page and the log. Screen
 * y grows upwards while page y grows downwards from the panel's top edge, so an expected page
 * point depends on the frame in force at that tick. The permission and the running programs are
 * looked at once in thirty ticks, which is why the tests count ticks exactly.
 */
#include "tests/ParlixShell/GeometryPrinters.hpp"
#include "tests/ParlixShell/IslandRig.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parlix;
using platform::ui::Rect;
using testsupport::IslandRig;

namespace {

// Spans x 1384 to 1428 and y 12 to 60; the pointer positions below are chosen against these edges.
const Rect resting{1384, 12, 44, 48};
const platform::ui::Screen external{{1440, 0, 1920, 1080}, {1440, 0, 1920, 1050}, 7};

// An island whose page has loaded, with the scripts and log lines of start-up dropped so that
// exact comparisons see only what the ticks cause. Settings are written before load() so that the
// island starts with them.
struct TickingIsland : IslandRig {
    explicit TickingIsland(const char* settings = nullptr) {
        if (settings) home.writeSettings(settings);
        load();
        takeScripts();
        journal->clear();
    }
    void ticks(int count) {
        for (int i = 0; i < count; ++i)
            island->tick();
    }
    std::size_t logged(const std::string& line) const {
        auto lines = logLines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
};

} // namespace

TEST(IslandTick, NothingHappensBeforeThePageHasLoaded) {
    IslandRig rig;
    rig.launch();
    rig.takeScripts();
    // With the permission granted, the pointer over the resting panel and enough ticks for two of
    // the thirty-tick checks, only the page that has not loaded holds the island back.
    rig.accessibility.trusted = true;
    rig.screens.mouse = {1400, 30};
    for (int i = 0; i < 60; ++i)
        rig.island->tick();
    EXPECT_FALSE(rig.island->isExpanded());
    EXPECT_FALSE(rig.island->trigger()->isListening());
    EXPECT_TRUE(rig.takeScripts().empty());
}

TEST(IslandTick, TheHoverAreaReachesTwentyFourPointsSidewaysAndFourteenUpAndDown) {
    struct Case {
        platform::ui::Point mouse;
        bool expands;
    };
    const Case cases[] = {
        {{1364, 30}, true},  // 20 pt left, level with the panel
        {{1354, 30}, false}, // 30 pt left
        {{1452, 30}, true},  // 24 pt right
        {{1400, 70}, true},  // 10 pt above the top
        {{1400, 80}, false}, // 20 pt above
        {{1400, -2}, true},  // 14 pt below the bottom
        {{1400, -3}, false},
    };
    // At rest the area spans x 1360 to 1452 and y -2 to 74, and the cases show 1452 and -2 still
    // inside. Each case needs a new rig, because an island that had expanded would be measured
    // from its larger frame.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mouse.x << ", " << c.mouse.y);
        TickingIsland rig;
        rig.tickAt(c.mouse);
        EXPECT_EQ(rig.island->isExpanded(), c.expands);
    }
}

TEST(IslandTick, EnteringExpandsAndLeavingCollapsesWithOneLogLineEach) {
    TickingIsland rig;
    rig.tickAt({1364, 30});
    // The right edge stays at 1428 while the width grows: 1428 - 416 = 1012.
    EXPECT_EQ(rig.panel().frame(), (Rect{1012, 12, 416, 104}));
    EXPECT_EQ(rig.logLines(), std::vector<std::string>{"наведение: раскрылся, ширина 416"});
    auto scripts = rig.takeScripts();
    // The pointer is still measured in the resting frame: 1364 - 1384 = -20 across, 60 - 30 = 30
    // down from the top.
    EXPECT_EQ(scripts, (std::vector<std::string>{"window.setExpanded && setExpanded(true)",
                                                 "window.setHot && setHot(-20, 30)"}));

    rig.tickAt({982, 30}); // 30 pt left of the expanded panel
    // A second tick outside shows that leaving is logged and sent once, not on each tick spent
    // away.
    rig.tickAt({900, 30});
    EXPECT_FALSE(rig.island->isExpanded());
    EXPECT_EQ(rig.logged("наведение: свернулся"), 1u);
    EXPECT_EQ(rig.takeScripts(), (std::vector<std::string>{"window.setExpanded && setExpanded(false)",
                                                           "window.setHot && setHot(-1, -1)"}));
    EXPECT_EQ(rig.panel().frame().size(), (platform::ui::Size{416, 104})) << "the shrink waits";
    rig.advance(Island::shrinkDelay);
    EXPECT_EQ(rig.panel().frame(), resting);
}

TEST(IslandTick, ThePointerIsSentOnlyWhenItsRoundedPositionChanges) {
    TickingIsland rig;
    rig.tickAt({1400.2, 30}); // expands
    rig.tickAt({1400.2, 30}); // measured in the expanded panel
    rig.takeScripts();
    rig.tickAt({1400.2, 30});
    // In the expanded frame this is 388.4 across and 116 - 30.3 = 85.7 down, which still rounds to
    // the 388 and 86 already sent.
    rig.tickAt({1400.4, 30.3});
    EXPECT_TRUE(rig.takeScripts().empty()) << "holding still sends nothing";
    // 388.6 now rounds to 389, so the point counts as changed.
    rig.tickAt({1400.6, 30.3});
    // The position is compared rounded and sent with its fraction dropped.
    EXPECT_EQ(rig.takeScripts(), std::vector<std::string>{"window.setHot && setHot(388, 85)"});
}

TEST(IslandTick, ThePanelTakesThePointerOnlyOverThePaintedShape) {
    TickingIsland rig;
    // The painted shape covers x 4 to 40 and y 8 to 44 in page points.
    rig.post(R"({"action": "bounds", "x": 4, "y": 8, "w": 36, "h": 36})");
    rig.tickAt({1200, 500});
    auto changes = rig.panel().mouseChanges();

    // Over the resting dot (page point 20, 30) while the panel is still at rest.
    rig.island->updateClickThrough({20, 30});
    EXPECT_FALSE(rig.island->clickThrough());
    rig.island->updateClickThrough({45, 30}); // 5 pt right of the dot: within the slack
    EXPECT_FALSE(rig.island->clickThrough());
    EXPECT_EQ(rig.panel().mouseChanges(), changes + 1) << "set only when it changes";
    // 7 pt right of the dot's edge at 40, beyond the slack.
    rig.island->updateClickThrough({47, 30});
    EXPECT_TRUE(rig.island->clickThrough());
    rig.island->updateClickThrough({20, 30});

    // Leaving the hover area makes the panel click-through again, once.
    rig.tickAt({1400, 30});
    rig.tickAt({1200, 500});
    EXPECT_TRUE(rig.island->clickThrough());
    EXPECT_TRUE(rig.panel().ignoresMouseEvents());
    auto leaves = rig.takeScripts();
    // The scripts were not taken since the start, so the count of one also shows that the first
    // tick outside, with nothing to leave, sent no such message.
    EXPECT_EQ(std::count(leaves.begin(), leaves.end(), "window.setHot && setHot(-1, -1)"), 1);
}

TEST(IslandTick, APermissionGrantedLaterArmsTheTriggerOnce) {
    TickingIsland rig;
    ASSERT_FALSE(rig.island->trigger()->isListening());
    rig.ticks(30);
    EXPECT_FALSE(rig.island->trigger()->isListening()) << "still untrusted: nothing, silently";
    rig.accessibility.trusted = true;
    // The thirty ticks above ended on a check, so the next one falls on the thirtieth tick from
    // here and 29 must change nothing.
    rig.ticks(29);
    EXPECT_FALSE(rig.island->trigger()->isListening());
    rig.ticks(1);
    EXPECT_TRUE(rig.island->trigger()->isListening());
    EXPECT_EQ(rig.fakeEvents.tapsCreated(), 1u);
    const std::string ready = "window.setHint && setHint('Ready — the button and the shortcut both work')";
    auto scripts = rig.takeScripts();
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), ready), 1);
    rig.ticks(90);
    EXPECT_EQ(rig.fakeEvents.tapsCreated(), 1u);
    scripts = rig.takeScripts();
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), ready), 0);
}

TEST(IslandTick, ATapThatCannotBeMadeIsNotReportedAsReady) {
    TickingIsland rig;
    rig.accessibility.trusted = true;
    rig.fakeEvents.setRefusesTaps(true);
    rig.ticks(60);
    EXPECT_FALSE(rig.island->trigger()->isListening());
    EXPECT_TRUE(rig.takeScripts().empty());
}

TEST(IslandTick, TheCentredIslandRisesWhileTheSiblingRuns) {
    TickingIsland rig(R"({"island_anchor": "bottom"})");
    EXPECT_EQ(rig.panel().frame(), (Rect{698, 12, 44, 48}));
    rig.running.running = {"org.example.Editor", Island::siblingIdentifier};
    rig.ticks(29);
    EXPECT_FALSE(rig.island->isSibling());
    rig.ticks(1);
    // Raised by 124 pt, from 12 to 136, with x unchanged.
    EXPECT_EQ(rig.panel().frame(), (Rect{698, 136, 44, 48}));
    EXPECT_EQ(rig.logLines(), std::vector<std::string>{"рабочая версия запущена — поднимаюсь над ней"});
    rig.ticks(60);
    EXPECT_EQ(rig.logLines().size(), 1u);

    rig.running.running = {"com.orlenna.brennow.helper"};
    rig.ticks(30);
    EXPECT_EQ(rig.panel().frame(), (Rect{698, 12, 44, 48}));
    EXPECT_EQ(rig.logLines().back(), "рабочая версия закрыта — встаю на своё место");
    // 30 + 60 + 30 ticks make 120, one read for every thirty.
    EXPECT_EQ(rig.running.reads, 4) << "read once a second";
}

TEST(IslandTick, ThePointerResting45TicksOnAnotherDisplayTakesTheIslandThere) {
    // The empty string is the free run, in which the island moves; an open sheet or a recording
    // must keep it where it is.
    for (const char* obstacle : {"", "sheet", "recording"}) {
        SCOPED_TRACE(obstacle);
        TickingIsland rig;
        rig.screens.displays.push_back(external);
        if (std::string(obstacle) == "sheet") rig.post(R"({"action": "prefs"})");
        if (std::string(obstacle) == "recording") rig.island->capture().request(CaptureRoute::dictation);
        // Read after the obstacle is set up, so that a frame change it causes is not taken for a
        // move.
        auto before = rig.panel().frame();
        rig.screens.mouse = {2000, 500};
        rig.ticks(44);
        EXPECT_EQ(rig.panel().frame(), before);
        rig.ticks(1);
        if (*obstacle) {
            EXPECT_EQ(rig.panel().frame(), before);
            EXPECT_EQ(rig.island->placement().homeID(), 1u);
            continue;
        }
        // The same corner on the other display: its right edge is 1440 + 1920 = 3360, and 3360 -
        // 12 - 44 = 3304.
        EXPECT_EQ(rig.panel().frame(), (Rect{3304, 12, 44, 48}));
        EXPECT_EQ(rig.island->placement().homeID(), 7u);
        EXPECT_EQ(rig.logLines(), std::vector<std::string>{"островок переехал на соседний монитор — курсор там 1 с"});
    }
}

TEST(IslandTick, ThePillProbeLogsThePagesAnswer) {
    struct Case {
        platform::ui::ScriptResult result;
        const char* answer;
    };
    const Case cases[] = {
        {{"corner | 36px×36px r=50%", std::nullopt}, "corner | 36px×36px r=50%"},
        {{std::nullopt, "TypeError: p is null"}, "ОШИБКА TypeError: p is null"},
        {{}, "нет ответа"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        IslandRig rig;
        rig.load();
        rig.advance(0.34);
        EXPECT_EQ(rig.web().waiting(), 0u);
        rig.advance(0.01);
        // One probe for the placement at start-up, one for the anchor sent again at load.
        ASSERT_EQ(rig.web().waiting(), 2u);
        EXPECT_EQ(rig.web().queries().back().rfind("(function(){var p=document.getElementById('pill');", 0), 0u);
        rig.web().answer(c.result);
        // Both waiting probes get the same answer, so the last log line does not depend on which
        // was answered first.
        rig.web().answer(c.result);
        EXPECT_EQ(rig.logLines().back(), std::string("посадка островка: bottom_right, кружок 36, прозрачность 75 %, "
                                                     "покой dot, раскладка row → ") +
                                             c.answer);
    }
}
