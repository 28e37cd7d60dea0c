// The application's stored numbers under a desktop locale whose C library writes 1.5 as "1,5"
// and reads "0.5" as 0: the files are JSON, which has a point whatever the desktop says.
#include "ParlixShell/Sealed/HistoryRecord.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "platform/core/Files.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"
#include "tests/support/CommaLocale.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CommaLocaleNumbers, SettingsWriteAndReadAPoint) {
    testsupport::ParlixHome home;
    home.writeSettings(R"({"hand_edited": 0.25})");
    const testsupport::CommaLocale locale;
    EXPECT_EQ(home.settings.number("hand_edited", 0), 0.25);
    home.settings.set("archive_open_until", 1.5);
    const std::string text = platform::files::readText(home.settingsFile());
    EXPECT_NE(text.find("1.5"), std::string::npos) << text;
    EXPECT_EQ(text.find("1,5"), std::string::npos) << text;
    const parlix::Settings restarted{home.settingsFile()};
    EXPECT_EQ(restarted.number("archive_open_until", 0), 1.5);
}

TEST(CommaLocaleNumbers, HistoryRecordsKeepTheirSeconds) {
    const testsupport::CommaLocale locale;
    parlix::HistoryRecord record;
    record.text = "text";
    record.seconds = 2.5;
    const auto encoded = record.encoded();
    ASSERT_TRUE(encoded);
    EXPECT_NE(encoded->find("\"seconds\":2.5"), std::string::npos) << *encoded;
    const auto decoded = parlix::HistoryRecord::decode(*encoded, record.id);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->seconds, 2.5);
}

} // namespace
