#include "platform/ui/DesktopProgressPanel.hpp"
#include "platform/ui/DesktopModalAlert.hpp"

#include "platform/core/PlatformError.hpp"
#include "platform/ui/GtkRuntime.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/ProcessHome.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace platform::ui;

// GTK reads the display from the real environment, so this test clears it there.
TEST(DesktopProgressPanel, WithoutADisplayThePanelAndTheAlertFailClearly) {
    testsupport::ProcessHome home; // GTK keeps a cache folder even when it finds no display
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    auto expectNoDisplay = [](const std::function<void()>& show) {
        auto error = testsupport::thrown<platform::PlatformError>(show);
        ASSERT_TRUE(error) << "a window was shown without a display";
        EXPECT_EQ(error->domain(), uiErrorDomain);
        EXPECT_STREQ(error->what(), noDisplayDescription);
    };
    expectNoDisplay([] { DesktopProgressPanel panel(ProgressPanel::Content{}, ProgressPanel::Actions{}); });
    expectNoDisplay([] { DesktopModalAlert().run(AlertRequest{"Download?", "About 496 MB.", {"Download", "Later"}}); });
}
