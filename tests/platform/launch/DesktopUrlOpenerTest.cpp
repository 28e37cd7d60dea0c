/*
 * Checks which addresses the opener accepts and how an accepted one reaches the program that opens
 * it. The static check runs over a table, while the other tests call open() with real program
 * paths. One of these is a shell script in a temporary folder, which reports its arguments through
 * a file that the test then polls for.
 */
#include "platform/launch/DesktopUrlOpener.hpp"

#include "platform/core/Files.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

using platform::launch::DesktopUrlOpener;

TEST(DesktopUrlOpener, OnlyWebAndFileAddressesAreOpenable) {
    struct Case {
        const char* url;
        bool openable;
    };
    for (const auto& c :
         {Case{"https://example.org/a?b=1", true}, Case{"HTTP://example.org", true},
          Case{"file:///home/user/Dictations", true}, Case{"x-apple.systempreferences:x", false}, Case{"--help", false},
          Case{"javascript:alert(1)", false}, Case{"https", false}, Case{"https://a\nb", false}, Case{"", false}}) {
        EXPECT_EQ(DesktopUrlOpener::isOpenable(c.url), c.openable) << c.url;
    }
}

TEST(DesktopUrlOpener, TheAddressReachesTheOpenerAsOneArgument) {
    testsupport::TempDir dir;
    auto out = dir.path() / "args";
    auto program = dir.path() / "opener";
    // The script writes its argument count and then each argument, all followed by a bar, to a
    // side file and renames that. The polled name therefore appears only with its full content.
    platform::files::writeAtomically(program, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" + out.string() +
                                                  ".tmp\"\nmv \"" + out.string() + ".tmp\" \"" + out.string() + "\"\n");
    ::chmod(program.c_str(), 0755);
    DesktopUrlOpener opener(program);
    // A shell would split this at the space and the semicolon and run the last part. Passed on as
    // a single argument it must come back whole, after the count 1.
    std::string url = "https://example.org/?q=a b;touch x&$(id)";
    ASSERT_TRUE(opener.open(url));
    // The opener runs on its own; wait (bounded) for what it wrote.
    for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(platform::files::readText(out), "1|" + url + "|");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
}

TEST(DesktopUrlOpener, AMissingOpenerOrARefusedAddressStartsNothing) {
    testsupport::TempDir dir;
    EXPECT_FALSE(DesktopUrlOpener(dir.path() / "missing").open("https://example.org"));
    // This program exists and could be started, so the false result has to come from the refused
    // scheme.
    EXPECT_FALSE(DesktopUrlOpener("/bin/true").open("mailto:a@b"));
}
