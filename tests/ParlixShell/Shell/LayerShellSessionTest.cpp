// The island on a Wayland compositor that offers the layer-shell protocol, as wlroots desktops
// and KDE do: sway's headless backend (a tiling one, which would lay out any window), GTK on
// its Wayland backend (no X display at all), the real status item on a private session bus
// where no StatusNotifierItem host runs; fakes for the rest of the desktop. The tests share the
// compositor (GTK opens one display per process); each starts its own application. No test may
// cost a GLib critical.
#include "platform/core/Process.hpp"
#include "platform/dispatch/GLibMainQueue.hpp"
#include "platform/ui/DesktopApplication.hpp"
#include "platform/ui/DesktopScreens.hpp"
#include "platform/ui/DesktopWebView.hpp"
#include "platform/ui/GtkRuntime.hpp"
#include "platform/ui/IndicatorStatusItem.hpp"
#include "tests/ParlixShell/IslandRig.hpp"
#include "tests/support/BuildLocations.hpp"
#include "tests/support/GLibCriticals.hpp"
#include "tests/support/GLibPump.hpp"
#include "tests/support/HeadlessSway.hpp"
#include "tests/support/PrivateSessionBus.hpp"
#include "tests/support/ProcessHome.hpp"
#include "tests/support/WebKitSession.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>

using namespace parlix;

namespace {

constexpr double waitSeconds = 30; // every wait is bounded by this: a bound for a loaded machine, not a goal

// A layer surface as the compositor logged it when it was made.
struct LayerSurface {
    int layer = -1;
    unsigned anchor = 0; // edges: 1 top, 2 bottom, 4 left, 8 right
    int width = 0, height = 0;
    int top = 0, right = 0, bottom = 0, left = 0; // margins
};

std::optional<LayerSurface> layerSurfaceIn(const std::string& log, const std::string& name) {
    const std::regex line("new layer surface: namespace " + name +
                          " layer (\\d+) anchor (\\d+) size (\\d+)x(\\d+) margin (-?\\d+),(-?\\d+),(-?\\d+),(-?\\d+),");
    std::smatch found;
    if (!std::regex_search(log, found, line)) return std::nullopt;
    auto number = [&](int i) { return std::stoi(found[i].str()); };
    return LayerSurface{
        number(1), static_cast<unsigned>(number(2)), number(3), number(4), number(5), number(6), number(7), number(8)};
}

class LayerShellSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::HeadlessSway::available()) return;
        testsupport::GLibCriticals::installed();
        home = std::make_unique<testsupport::ProcessHome>();
        testsupport::useWebKitEnvironment(home->path());
        sway = std::make_unique<testsupport::HeadlessSway>();
        bus = std::make_unique<testsupport::PrivateSessionBus>();
        // The session the island meets there: Wayland only, the private bus as its session bus;
        // set while no other thread reads the environment.
        ::setenv("GDK_BACKEND", "wayland", 1);                           // NOLINT(concurrency-mt-unsafe)
        ::setenv("WAYLAND_DISPLAY", sway->display().c_str(), 1);         // NOLINT(concurrency-mt-unsafe)
        ::unsetenv("DISPLAY");                                           // NOLINT(concurrency-mt-unsafe)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1); // NOLINT(concurrency-mt-unsafe)
        platform::ui::requireGtk();
    }
    static void TearDownTestSuite() {
        bus.reset();
        sway.reset();
        home.reset();
    }

    void SetUp() override {
        if (!sway) GTEST_SKIP() << "sway is not installed (tools/bootstrap installs it)";
        rig.applicationInUse = &application;
        rig.webViewsInUse = &webViews;
        rig.screensInUse = &screens;
        rig.mainQueueInUse = &mainQueue;
        rig.statusBarInUse = &statusBar;
        rig.executable = testsupport::sourceTree() / "bin" / "parlix"; // the page: Resources/island.html
        application.setDelegate(rig.make());
        island().applicationDidFinishLaunching();
        ASSERT_TRUE(testsupport::pumpUntil([&] { return island().isReady(); }, waitSeconds))
            << "the page did not load; the compositor says:\n"
            << sway->log();
    }
    void TearDown() override {
        if (!sway) return;
        rig.app.reset();
        EXPECT_EQ(testsupport::GLibCriticals::installed().take(), std::vector<std::string>{});
    }

    Island& island() { return *rig.island; }

    static inline std::unique_ptr<testsupport::ProcessHome> home;
    static inline std::unique_ptr<testsupport::HeadlessSway> sway;
    static inline std::unique_ptr<testsupport::PrivateSessionBus> bus;

    platform::dispatch::GLibMainQueue mainQueue;
    platform::ui::DesktopApplication application;
    platform::ui::DesktopWebViewFactory webViews;
    platform::ui::DesktopScreens screens;
    platform::ui::IndicatorStatusBar statusBar;
    testsupport::IslandRig rig;
};

} // namespace

TEST_F(LayerShellSessionTest, TheIslandIsAnOverlayInTheCornerThatNoLayoutTilesAndThatTakesNoFocus) {
    // The compositor made an overlay surface for the island (named after the program), anchored
    // to the bottom-right corner at the distances the island's frame keeps from those edges.
    std::optional<LayerSurface> surface;
    EXPECT_TRUE(testsupport::pumpUntil(
        [&] { return (surface = layerSurfaceIn(sway->log(), g_get_prgname())).has_value(); }, waitSeconds))
        << "no layer surface; the compositor says:\n"
        << sway->log();
    if (surface) {
        EXPECT_EQ(surface->layer, 3) << "the overlay layer";
        EXPECT_EQ(surface->anchor, 2u | 8u) << "bottom and right";
        const auto frame = island().panel()->frame();
        const auto area = screens.mainScreen()->visibleFrame;
        EXPECT_EQ(surface->right, area.maxX() - frame.maxX());
        EXPECT_EQ(surface->bottom, frame.minY() - area.minY());
        EXPECT_EQ(surface->top, 0);
        EXPECT_EQ(surface->left, 0);
    }

    // No window of this process is in the compositor's layout, so none is tiled or focused.
    auto tree = sway->tree();
    ASSERT_NE(tree.find("\"type\": \"root\""), std::string::npos) << tree;
    EXPECT_EQ(tree.find("\"pid\": " + std::to_string(platform::process::currentId())), std::string::npos) << tree;

    // A few seconds of ticks and status checks later, still none and no critical (TearDown).
    testsupport::pumpUntil([] { return false; }, 2);
    EXPECT_EQ(sway->tree().find("\"pid\": " + std::to_string(platform::process::currentId())), std::string::npos);
}
