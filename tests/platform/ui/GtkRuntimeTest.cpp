#include "platform/ui/GtkRuntime.hpp"

#include "platform/core/StringFormat.hpp"
#include "tests/support/ProcessHome.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace {

// GTK reads the locale and the display from the real environment, so this test sets them there.
// Without a display GTK still takes the locale, which is what this test is about.
class GtkRuntimeLocale : public testing::TestWithParam<const char*> {};

TEST_P(GtkRuntimeLocale, NumbersKeepTheDecimalPointUnderADesktopLocale) {
    const char* desktopLocale = GetParam();
    ASSERT_NE(std::setlocale(LC_ALL, desktopLocale), nullptr) << desktopLocale << " is missing: run tools/bootstrap";
    std::setlocale(LC_ALL, "C");
    testsupport::ProcessHome home; // GTK keeps a cache folder even when it finds no display
    ::setenv("LC_ALL", desktopLocale, 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");

    platform::ui::startGtk();

    EXPECT_EQ(std::string(std::setlocale(LC_MESSAGES, nullptr)), desktopLocale) << "the user's locale was not taken";
    EXPECT_EQ(std::string(std::setlocale(LC_NUMERIC, nullptr)), "C");
    EXPECT_EQ(platform::formatted("%.1f", 1.5), "1.5");
    EXPECT_EQ(std::strtod("0.5", nullptr), 0.5);
}

INSTANTIATE_TEST_SUITE_P(DesktopLocales, GtkRuntimeLocale, testing::Values("ru_RU.UTF-8", "de_DE.UTF-8"));

} // namespace
