/*
 * Checks how placement settings, a panel size and the displays become a frame on screen, and also
 * the sizes at rest, the presses that step a setting and the rows of the placement page. Most
 * tests run a table of cases, each of which writes a settings file, builds a new Settings and
 * Placement from it and compares the result. The displays are looked up when a frame or screen is
 * asked for, so a test may change them under a living Placement, which remembers its home display
 * between calls. A larger y is higher on the screen.
 */
#include "ParlixShell/Shell/Placement.hpp"

#include "ParlixShell/Services/Settings.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/ui/FakeScreens.hpp"
#include "tests/ParlixShell/GeometryPrinters.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace parlix;
using platform::Json;
using platform::ui::Rect;
using platform::ui::Screen;
using platform::ui::Size;

namespace {

// The visible area loses 25 pt at the top only, so distances from the bottom edge start at 0 while
// vertical centring uses 875, not 900.
const Screen laptop{{0, 0, 1440, 900}, {0, 0, 1440, 875}, 1};

class PlacementTest : public ::testing::Test {
protected:
    // Runs after the members are built, so the first Placement is made before this display is
    // listed and finds it when first asked.
    PlacementTest() { screens.displays = {laptop}; }

    // The placement settings of a new process: written by hand, then read afresh.
    void settings(const std::string& json) {
        home.writeSettings(json);
        // The new Settings has to come first, as the Placement below is built from it; until that
        // line has run, the old Placement must not be used.
        stored = std::make_unique<Settings>(home.settingsFile());
        placement = std::make_unique<Placement>(screens, *stored, home.i18n);
    }

    // Declaration order matters: home supplies the settings path and the texts, and placement is
    // built last from the members above it.
    testsupport::ParlixHome home;
    platform::ui::FakeScreens screens;
    std::unique_ptr<Settings> stored = std::make_unique<Settings>(home.settingsFile());
    std::unique_ptr<Placement> placement = std::make_unique<Placement>(screens, *stored, home.i18n);
};

} // namespace

TEST_F(PlacementTest, FramesFollowTheAnchorGapInsetAndPaintMargins) {
    struct Case {
        const char* settings;
        Size size;
        double lift;
        Rect expected;
    };
    // The frame is larger than the paint, by 4 pt at the sides and below, so the default 16 pt
    // gives y = 16 - 4 = 12 and x = 1440 - 16 + 4 - 44 = 1384. With inset 0 x would be 1400 and
    // the right edge 1444, so it is pulled back to 1396. In the column case (875 - 44) / 2 = 415.5
    // becomes 416.
    const Case cases[] = {
        // The worked example: the dot's right edge 16 pt from the edge, its bottom 16 pt up.
        {"{}", {44, 48}, 0, {1384, 12, 44, 48}},
        {R"({"island_anchor": "bottom_left"})", {44, 48}, 0, {12, 12, 44, 48}},
        {R"({"island_anchor": "nowhere"})", {44, 48}, 0, {1384, 12, 44, 48}},
        // Centred on the full frame; only this anchor is lifted.
        {R"({"island_anchor": "bottom"})", {44, 48}, 0, {698, 12, 44, 48}},
        {R"({"island_anchor": "bottom"})", {44, 48}, 124, {698, 136, 44, 48}},
        {"{}", {44, 48}, 124, {1384, 12, 44, 48}},
        // No inset would leave the panel's transparent margin off the screen: pulled back inside.
        {R"({"island_gap": 240, "island_inset": 0})", {44, 48}, 0, {1396, 236, 44, 48}},
        // Column layout at a side: centred vertically, halves rounded away from zero.
        {R"({"island_anchor": "left_middle"})", {44, 44}, 0, {12, 416, 44, 44}},
        // Row layout at a side: the painted dot's centre at the middle of the visible area.
        {R"({"island_anchor": "right_middle", "island_side_layout": "row"})", {44, 48}, 0, {1384, 416, 44, 48}},
        // Too large for the visible area: aligned to its left and bottom edges.
        {"{}", {2000, 1000}, 0, {0, 0, 2000, 1000}},
        // A gap below the visible area is pulled back inside.
        {R"({"island_gap": -50})", {44, 48}, 0, {1384, 0, 44, 48}},
        // Values no screen holds are no setting: the default 16 pt.
        {R"({"island_gap": 9223372036854775807, "island_inset": -9223372036854775808})",
         {44, 48},
         0,
         {1384, 12, 44, 48}},
        {R"({"island_gap": 18446744073709551615})", {44, 48}, 0, {1384, 12, 44, 48}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        settings(c.settings);
        auto frame = placement->frame(c.size, c.lift, {});
        // Stops here when there is no frame, since the next line dereferences it.
        ASSERT_TRUE(frame);
        EXPECT_EQ(*frame, c.expected);
    }
}

TEST_F(PlacementTest, AVisibleAreaAboveADockMovesTheIslandUpAndNoDisplayGivesNoFrame) {
    screens.displays = {{{0, 0, 1440, 900}, {0, 80, 1440, 795}, 1}};
    // The gap counts from the bottom of the visible area: 80 + 12 = 92.
    EXPECT_EQ(placement->frame({44, 48}, 0, {}), (Rect{1384, 92, 44, 48}));
    screens.displays.clear();
    // A new Placement has no remembered display to fall back on.
    Placement empty{screens, *stored, home.i18n};
    EXPECT_FALSE(empty.frame({44, 48}, 0, {}));
}

TEST_F(PlacementTest, CompactSizesFollowTheRestStyleAndLayout) {
    struct Case {
        const char* settings;
        Size paint;
        Size compact;
    };
    // The panel is 8 pt wider than the paint in each case, but the extra height varies: dots of
    // 16, 36 and 64 in a row layout get 22, 12 and 10 pt, and a dot in a side column gets 8. At a
    // side the line stands upright, 10 by 40 instead of 52 by 10. Dot sizes outside 16 to 64 are
    // drawn at the nearer bound.
    const Case cases[] = {
        {"{}", {36, 36}, {44, 48}},
        {R"({"island_rest": "line"})", {52, 10}, {60, 20}},
        {R"({"island_rest": "line", "island_anchor": "left_middle"})", {10, 40}, {18, 48}},
        {R"({"island_rest": "line", "island_anchor": "right_middle", "island_side_layout": "row"})",
         {10, 40},
         {18, 50}},
        {R"({"island_anchor": "left_middle"})", {36, 36}, {44, 44}},
        {R"({"island_pill": 16})", {16, 16}, {24, 38}},
        {R"({"island_pill": 64})", {64, 64}, {72, 74}},
        {R"({"island_pill": 200})", {64, 64}, {72, 74}},
        {R"({"island_pill": 3})", {16, 16}, {24, 38}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        settings(c.settings);
        EXPECT_EQ(placement->restPaint(), c.paint);
        EXPECT_EQ(placement->compact(), c.compact);
    }
}

TEST_F(PlacementTest, SteppersMoveWithinTheirRangesAndRefuseAtTheBounds) {
    struct Case {
        const char* key;
        std::optional<std::int64_t> stored;
        Json press;
        bool changed;
        std::int64_t after;
    };
    // The gap, inset and dot size move by 1 and the opacity by 5. An inset of 300 steps to 299 and
    // is then cut to 240, whereas a dot size of 200 counts as 64 first and so steps down to 63.
    // That is also why plus on 200 is refused and leaves 200 stored. A press that is an unknown
    // word or not a string changes nothing.
    const Case cases[] = {
        {"island_gap", 0, "minus", false, 0},
        {"island_gap", std::nullopt, "plus", true, 17},
        {"island_gap", 1, "minus", true, 0},
        {"island_gap", -5, "minus", true, 0},
        {"island_gap", 240, "plus", false, 240},
        {"island_gap", 239, "plus", true, 240},
        {"island_inset", 300, "minus", true, 240},
        {"island_pill", 200, "minus", true, 63},
        {"island_pill", 200, "plus", false, 200},
        {"island_pill", 17, "minus", true, 16},
        {"island_pill", 16, "minus", false, 16},
        {"island_dot_opacity", 98, "plus", true, 100},
        {"island_dot_opacity", 100, "plus", false, 100},
        {"island_dot_opacity", std::nullopt, "minus", true, 70},
        {"island_dot_opacity", 22, "minus", true, 20},
        {"island_dot_opacity", 20, "minus", false, 20},
        {"island_gap", 10, "sideways", false, 10},
        {"island_gap", 10, 1, false, 10},
        // Hand-edited extremes move like values just beyond the range, without overflowing.
        {"island_gap", std::numeric_limits<std::int64_t>::max(), "plus", true, 240},
        {"island_inset", std::numeric_limits<std::int64_t>::min(), "minus", true, 0},
        {"island_inset", std::numeric_limits<std::int64_t>::min(), "plus", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.press.dump() + " from " +
                     (c.stored ? std::to_string(*c.stored) : std::string("default")));
        // Without a stored value the step starts from the default, so the gap goes from 16 to 17
        // and the opacity from 75 to 70.
        settings(c.stored ? Json{{c.key, *c.stored}}.dump() : "{}");
        EXPECT_EQ(Placement::apply(*stored, c.key, &c.press), c.changed);
        // These must match the defaults the steps start from; they are read back only where the
        // key is not stored.
        auto fallback = std::string(c.key) == "island_dot_opacity" ? 75 : std::string(c.key) == "island_pill" ? 36 : 16;
        EXPECT_EQ(stored->integer(c.key, fallback), c.after);
        if (c.changed) {
            auto bytes = platform::files::readAll(home.settingsFile());
            auto file = Json::parse(bytes.begin(), bytes.end());
            EXPECT_EQ(file.at(c.key), c.after) << "stored in the file";
        }
    }
    // A missing press on a stepper key is a refusal, false, while a key that is no stepper gives
    // an empty result. The two do not compare equal, so a caller can tell them apart.
    EXPECT_EQ(Placement::apply(*stored, "island_gap", nullptr), false);
    EXPECT_EQ(Placement::apply(*stored, "island_rest", nullptr), std::nullopt);
}

TEST_F(PlacementTest, RowsOfThePlacementPageDependOnAnchorAndRest) {
    struct Case {
        const char* settings;
        std::vector<std::string> keys;
    };
    // The anchor key comes twice because its choices are spread over two rows. The centred anchor
    // drops the inset row, a side anchor drops the gap row and adds the layout row, and the line
    // style drops the dot size.
    const Case cases[] = {
        {"{}",
         {"island_place_back", "island_anchor", "island_anchor", "island_rest", "island_gap", "island_inset",
          "island_pill", "island_dot_opacity"}},
        {R"({"island_anchor": "bottom", "island_rest": "line"})",
         {"island_place_back", "island_anchor", "island_anchor", "island_rest", "island_gap", "island_dot_opacity"}},
        {R"({"island_anchor": "left_middle"})",
         {"island_place_back", "island_anchor", "island_anchor", "island_rest", "island_side_layout", "island_inset",
          "island_pill", "island_dot_opacity"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        settings(c.settings);
        std::vector<std::string> keys;
        for (const auto& row : placement->rows())
            keys.push_back(row.at("key"));
        EXPECT_EQ(keys, c.keys);
    }

    // Both values lie outside their ranges, so the labels below must show the bounds in use, 64
    // and 20 %, not the stored numbers.
    settings(R"({"island_pill": 200, "island_dot_opacity": 5})");
    auto rows = placement->rows();
    EXPECT_EQ(rows[0],
              Json::parse(R"({"key": "island_place_back", "title": "‹ Settings", "action": true, "value": ""})"));
    EXPECT_EQ(rows[1].at("value"), "bottom_right");
    EXPECT_EQ(rows[1].at("chips"), true);
    EXPECT_EQ(rows[1].at("options"), Json::parse(R"([{"value": "bottom_left", "label": "Bottom left"},
        {"value": "bottom", "label": "Centre"}, {"value": "bottom_right", "label": "Bottom right"}])"));
    EXPECT_EQ(rows[6], Json::parse(R"({"key": "island_pill", "title": "Dot size", "acts": ["minus", "plus"],
        "valueLabel": "64"})"));
    EXPECT_EQ(rows[7].at("valueLabel"), "20 %");
}

TEST_F(PlacementTest, TheHomeDisplayIsRememberedWhileItExists) {
    const Screen external{{1440, 0, 1920, 1080}, {1440, 0, 1920, 1050}, 7};
    screens.displays = {laptop, external};
    // No home is remembered yet, so the first call takes the display under the pointer.
    screens.mouse = {2000, 500};
    EXPECT_EQ(placement->screen(), external);
    EXPECT_EQ(placement->homeID(), 7u);
    screens.mouse = {100, 100};
    EXPECT_EQ(placement->screen(), external) << "the pointer alone does not move the home display";

    // Display 7 is gone, so the choice is made anew and number 1 is remembered in its place.
    screens.displays = {laptop};
    EXPECT_EQ(placement->screen(), laptop) << "a display that is gone is replaced";
    EXPECT_EQ(placement->homeID(), 1u);

    screens.mouse = {-500, -500};
    // The only display has no number, and the pointer lies outside it.
    screens.displays = {{{0, 0, 800, 600}, {0, 0, 800, 600}, std::nullopt}};
    Placement fresh{screens, *stored, home.i18n};
    EXPECT_TRUE(fresh.screen()) << "no display under the pointer: the main display";
    EXPECT_FALSE(fresh.homeID()) << "a display without a number is not remembered";
}
