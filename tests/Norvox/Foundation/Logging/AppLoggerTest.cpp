/*
 * Sends messages through AppLogger and compares its two outputs: the entries recorded by the log
 * capture and the text mirrored to stderr. The minimum level, the mirror switch and the default
 * subsystem are static settings shared by the whole process, so tests that change them run in a
 * fixture that puts them back. The remaining test checks the level numbers, their order and the
 * console words.
 */
#include "Norvox/Foundation/Logging/AppLogger.hpp"

#include "tests/support/LogCapture.hpp"
#include "tests/support/StderrCapture.hpp"

#include <gtest/gtest.h>

#include <regex>

using norvox::AppLogger;
using Level = AppLogger::Level;
using platform::log::LogType;

namespace {

// Restores the process-wide configuration after each test.
class AppLoggerTest : public ::testing::Test {
protected:
    // The tests assert "com.norvale" and expect mirroring to be on, so these values have to match
    // what they assume at the start. Without the reset, a result would depend on the order of the
    // tests.
    void TearDown() override {
        AppLogger::setMinimumLevel(Level::debug);
        AppLogger::setMirrorsToConsole(true);
        AppLogger::setDefaultSubsystem("com.norvale");
    }
    testsupport::LogCapture log;
};

} // namespace

TEST_F(AppLoggerTest, WarningAndAboveAreMirroredInTheConsoleFormat) {
    AppLogger logger("ModelRegistry");
    std::string console;
    {
        // The text is copied to the outer string before the scope destroys the capture.
        testsupport::StderrCapture stderrCapture;
        logger.debug("d");
        logger.info("i");
        logger.notice("n");
        logger.warning("careful");
        logger.error("broken");
        logger.fault("");
        console = stderrCapture.text();
    }
    // The empty alternative is there for fault(""), which must still give a full line with its
    // prefix. The newline is part of the pattern, so the split below keeps it on each piece.
    std::regex line(
        R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[(WARN|ERROR|FAULT)\] \[Norvox\.ModelRegistry\] (careful|broken|)\n)");
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < console.size();) {
        auto end = console.find('\n', start) + 1;
        lines.push_back(console.substr(start, end - start));
        start = end;
    }
    ASSERT_EQ(lines.size(), 3u) << console;
    for (const auto& text : lines)
        EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_NE(lines[0].find("[WARN] [Norvox.ModelRegistry] careful\n"), std::string::npos);
    EXPECT_NE(lines[2].find("[FAULT] [Norvox.ModelRegistry] \n"), std::string::npos);

    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 6u);
    // All six messages are recorded although only three are mirrored. Notice maps to the default
    // type, and warning shares the error type.
    const LogType expected[] = {LogType::debug, LogType::info,  LogType::defaultType,
                                LogType::error, LogType::error, LogType::fault};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].type, expected[i]);
        EXPECT_EQ(entries[i].subsystem, "com.norvale");
        EXPECT_EQ(entries[i].category, "ModelRegistry");
    }
}

TEST_F(AppLoggerTest, MinimumLevelAndMirrorSwitchFilter) {
    AppLogger logger("X");
    testsupport::StderrCapture stderrCapture;
    // The minimum level holds back both outputs, unlike the mirror switch below, which cuts only
    // stderr.
    AppLogger::setMinimumLevel(Level::error);
    logger.warning("dropped");
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(stderrCapture.text(), "");
    logger.error("kept");
    EXPECT_EQ(log.entries().size(), 1u);
    EXPECT_NE(stderrCapture.text().find("kept"), std::string::npos);

    AppLogger::setMirrorsToConsole(false);
    auto before = stderrCapture.text();
    logger.fault("quiet");
    EXPECT_EQ(stderrCapture.text(), before);
    // The fault is still recorded, which makes two entries with "kept".
    EXPECT_EQ(log.entries().size(), 2u);
}

TEST_F(AppLoggerTest, MultiLineMessageIsOneLineWrite) {
    testsupport::StderrCapture stderrCapture;
    // The prefix appears once, and the inner newline passes through unchanged.
    AppLogger("Y").warning("a\nb");
    auto text = stderrCapture.text();
    EXPECT_NE(text.find("] [Norvox.Y] a\nb\n"), std::string::npos);
}

TEST_F(AppLoggerTest, DefaultSubsystemIsReadWhenAHandleIsMade) {
    // This handle keeps the subsystem it read when it was made, so the later change reaches only
    // the second one. An explicit subsystem takes precedence over the default.
    AppLogger before("A");
    AppLogger::setDefaultSubsystem("com.norvox.tts");
    AppLogger after("B");
    EXPECT_EQ(before.subsystem(), "com.norvale");
    EXPECT_EQ(after.subsystem(), "com.norvox.tts");
    EXPECT_EQ(AppLogger("custom", "C").subsystem(), "custom");
}

TEST(AppLoggerLevel, RawValues) {
    for (int raw = 0; raw <= 5; ++raw) {
        auto level = AppLogger::levelFromRawValue(raw);
        ASSERT_TRUE(level);
        EXPECT_EQ(static_cast<int>(*level), raw);
    }
    EXPECT_FALSE(AppLogger::levelFromRawValue(6));
    EXPECT_FALSE(AppLogger::levelFromRawValue(-1));
    EXPECT_TRUE(Level::warning < Level::error);
    EXPECT_STREQ(AppLogger::consoleWord(Level::warning), "WARN");
    EXPECT_STREQ(AppLogger::consoleWord(Level::error), "ERROR");
}
