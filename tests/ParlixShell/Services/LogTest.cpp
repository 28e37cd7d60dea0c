/*
 * Checks the application log: each message becomes one time-stamped line in the log file and on
 * stderr, from several threads at once and when the file cannot be created. A test sets the log
 * path first, captures stderr, calls say() and then compares the file or the captured text. The
 * last test covers loggable(), which makes control characters visible so that a foreign name
 * cannot start a line of its own.
 */
#include "ParlixShell/Services/Log.hpp"

#include "platform/core/Files.hpp"
#include "tests/support/StderrCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <thread>

using namespace parlix;

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // After the loop, start is just past the last line feed. Anything left over is an unfinished
    // line, which would otherwise be missing from the result without notice.
    EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
    return lines;
}

class LogTest : public ::testing::Test {
protected:
    // The path is reset after each test so that later messages do not go to a folder that belonged
    // to this one.
    void TearDown() override { setLogPath({}); }
    testsupport::TempDir dir;
};

} // namespace

TEST_F(LogTest, FirstCallCreatesFolderAndPrivateFileThenAppends) {
    auto path = dir / "support/app/parlix.log";
    setLogPath(path);
    testsupport::StderrCapture stderrCapture;
    say("первая строка ✓");
    say("");
    auto lines = linesOf(platform::files::readText(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] первая строка ✓)")));
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[[^\]]+\] )")));
    // Both outputs must carry the same bytes, time stamps included.
    EXPECT_EQ(stderrCapture.text(), platform::files::readText(path));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LogTest, EightThreadsLoseNoLine) {
    auto path = dir / "parlix.log";
    setLogPath(path);
    testsupport::StderrCapture quiet;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
                say("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    for (auto& thread : threads)
        thread.join();
    auto lines = linesOf(platform::files::readText(path));
    // Eight threads with 500 lines each make 4000. The count finds lost lines, and the pattern
    // below finds lines that were mixed together.
    ASSERT_EQ(lines.size(), 4000u);
    std::regex whole(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] thread [0-7] line \d+)");
    for (const auto& line : lines)
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST_F(LogTest, AFileWhereTheFolderShouldBeSendsTheLineToStderrOnly) {
    // A regular file takes the place of the parent folder, so neither the folder nor the log file
    // can be created.
    platform::files::writeAtomically(dir / "blocker", std::string_view("not a folder"));
    setLogPath(dir / "blocker" / "parlix.log");
    testsupport::StderrCapture stderrCapture;
    say("still here");
    EXPECT_NE(stderrCapture.text().find("] still here\n"), std::string::npos);
}

TEST(Loggable, EscapesControlCharacters) {
    EXPECT_EQ(loggable("Mic\n[2026-01-01T00:00:00Z] forged"), "Mic\\n[2026-01-01T00:00:00Z] forged");
    // The length is given because the text contains a zero byte, at which a plain literal would
    // end: a, 0, b, 0x1B and tab are five bytes.
    EXPECT_EQ(loggable(std::string("a\0b\x1b\t", 5)), "a\\x00b\\x1B\\t");
    EXPECT_EQ(loggable("Наушники 🎧"), "Наушники 🎧");
}
