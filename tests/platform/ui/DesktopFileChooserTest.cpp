#include "platform/ui/DesktopFileChooser.hpp"

#include "platform/core/PlatformError.hpp"
#include "platform/ui/GtkRuntime.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/ProcessHome.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace platform::ui;

// GTK reads the display from the real environment, so this test clears it there.
TEST(DesktopFileChooser, WithoutADisplayTheChooserFailsClearly) {
    testsupport::ProcessHome home; // GTK keeps a cache folder even when it finds no display
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    DesktopFileChooser chooser;
    FolderRequest request;
    request.message = "Recordings";
    auto error = testsupport::thrown<platform::PlatformError>([&] { chooser.chooseFolder(request); });
    ASSERT_TRUE(error) << "a chooser was shown without a display";
    EXPECT_EQ(error->domain(), uiErrorDomain);
    EXPECT_STREQ(error->what(), noDisplayDescription);
}
