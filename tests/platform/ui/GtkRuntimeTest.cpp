#include "platform/ui/GtkRuntime.hpp"

#include "tests/support/ProcessHome.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// What went wrong after GTK started, as the exit code of the program copy that started it.
enum Outcome : int {
    numbersKeptThePoint = 0,
    userLocaleNotTaken = 1,
    printfWroteAComma = 2,
    strtodStoppedAtThePoint = 3
};

// GTK reads the locale and the display from the real environment, so they are set there. Without
// a display GTK still takes the locale, which is what matters here.
Outcome startGtkUnder(const char* desktopLocale) {
    const testsupport::ProcessHome home; // GTK keeps a cache folder even when it finds no display
    ::setenv("LC_ALL", desktopLocale, 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    platform::ui::startGtk();
    if (std::string(std::setlocale(LC_MESSAGES, nullptr)) != desktopLocale) return userLocaleNotTaken;
    char printed[8];
    std::snprintf(printed, sizeof printed, "%.1f", 1.5);
    if (std::string(printed) != "1.5") return printfWroteAComma;
    if (std::strtod("0.5", nullptr) != 0.5) return strtodStoppedAtThePoint;
    return numbersKeptThePoint;
}

class GtkRuntimeLocale : public testing::TestWithParam<const char*> {};

TEST_P(GtkRuntimeLocale, NumbersKeepTheDecimalPointUnderADesktopLocale) {
    const char* desktopLocale = GetParam();
    ASSERT_NE(std::setlocale(LC_ALL, desktopLocale), nullptr) << desktopLocale << " is missing: run tools/bootstrap";
    std::setlocale(LC_ALL, "C");
    // GTK starts once per process, so each locale gets a fresh copy of this program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(startGtkUnder(desktopLocale)), testing::ExitedWithCode(numbersKeptThePoint), "");
}

INSTANTIATE_TEST_SUITE_P(DesktopLocales, GtkRuntimeLocale, testing::Values("ru_RU.UTF-8", "de_DE.UTF-8"));

} // namespace
