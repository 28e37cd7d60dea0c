#include "platform/ui/ScreenSpace.hpp"

#include <gtest/gtest.h>

using platform::ui::Point;
using platform::ui::Rect;
using platform::ui::ScreenSpace;

// The main display is 1440×900 at the desktop's origin; a second one sits above it.
TEST(ScreenSpace, YIsFlippedAboutTheMainDisplaysBottomEdgeAndBack) {
    ScreenSpace space{900};
    struct Case {
        Rect desktop;
        Rect screen;
    };
    const Case cases[] = {
        {{0, 0, 1440, 900}, {0, 0, 1440, 900}},                // the main display itself
        {{1384, 840, 44, 48}, {1384, 12, 44, 48}},             // the resting island, 12 above the bottom
        {{0, -1080, 1920, 1080}, {0, 900, 1920, 1080}},        // a display above the main one
        {{-1280, 100, 1280, 1024}, {-1280, -224, 1280, 1024}}, // one to the left, lower down
    };
    for (const auto& c : cases) {
        EXPECT_EQ(space.toScreen(c.desktop), c.screen);
        EXPECT_EQ(space.toDesktop(c.screen), c.desktop);
    }
    EXPECT_EQ(space.toScreen(Point{10, 0}), (Point{10, 900}));
    EXPECT_EQ(space.toScreen(Point{10, 900}), (Point{10, 0}));
}
