/*
 * Checks how dictation records become the data of the history page: the filled template, the
 * statistics and the escaping. Most checks go through `filled`, which gives HistoryPage::fill a
 * template that is itself a JSON array and parses the result, so a value that is not valid JSON
 * fails at once. Times are built from local wall-clock parts because days and timestamps are
 * expected in local time.
 */
#include "ParlixShell/Flow/HistoryPage.hpp"

#include "ParlixShell/Services/I18n.hpp"
#include "platform/core/Json.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"

#include <gtest/gtest.h>

#include <ctime>

using namespace parlix;
using platform::Json;

namespace {

// A local wall-clock time.
std::chrono::system_clock::time_point local(int year, int month, int day, int hour, int minute) {
    std::tm parts{};
    // std::tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    // A negative value lets mktime work out whether daylight saving applies on that date.
    parts.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

HistoryRecord record(std::string text, double seconds, std::chrono::system_clock::time_point at) {
    HistoryRecord entry;
    entry.text = std::move(text);
    entry.seconds = seconds;
    entry.at = at;
    return entry;
}

// The page with each placeholder on its own line, read back as JSON where it is JSON.
Json filled(const I18n& i18n, const std::vector<HistoryRecord>& records, const std::string& tab = "history") {
    // Bare placeholders must turn into whole JSON values, while the three quoted ones are filled
    // in as string contents. The tests address the values by position, from 0 for the data to 11
    // for the last, so a new placeholder belongs at the end.
    auto page = HistoryPage::fill(i18n,
                                  "[__DATA__,__FILES__,__NOTES__,__SETUP__,__STATS__,__WORDS__,"
                                  "__HIDDEN__,__PRICE__,__EGG_DAYS__,\"__TITLE__\",\"__SEARCH__\",\"__RTL__\"]",
                                  records, tab);
    return Json::parse(page);
}

class HistoryPageTest : public ::testing::Test {
protected:
    testsupport::ParlixHome home;
};

} // namespace

TEST_F(HistoryPageTest, NoRecordsGiveAnEmptyListAndZeroStatistics) {
    auto page = filled(home.i18n, {});
    EXPECT_EQ(page[0], Json::array());
    EXPECT_EQ(page[1], Json::array());
    EXPECT_EQ(page[2], Json::array());
    EXPECT_EQ(page[3], Json::parse(R"({"tabs":["history"],"tab":"history","folder":""})"));
    // No records also means no seconds, and the rate must come out as 0 rather than as a division
    // by zero.
    EXPECT_EQ(page[4], Json::parse(R"({"dictations":0,"words":0,"wpm":0,"days":0,"months":0.0})"));
    EXPECT_EQ(page[5].size(), 22u);
    EXPECT_EQ(page[5].at("tabHistory"), home.i18n.t("archive.tab.history"));
    EXPECT_EQ(page[6], 0);
    EXPECT_EQ(page[7], 15);
    EXPECT_EQ(page[8], 30);
    EXPECT_EQ(page[9], home.i18n.t("history.title"));
    EXPECT_EQ(page[10], home.i18n.t("history.search"));
    EXPECT_EQ(page[11], "");
}

TEST_F(HistoryPageTest, StatisticsCountWordsMinutesAndDays) {
    // Four words in 90 s are 2.67 a minute, cut down to 2. The records are two minutes apart but
    // on either side of midnight, so they count as two days. The double space in the second text
    // adds no empty word.
    auto stats = HistoryPage::statistics(
        {record("two words", 60, local(2026, 3, 1, 23, 59)), record("a  b", 30, local(2026, 3, 2, 0, 1))});
    EXPECT_EQ(stats.dictations, 2);
    EXPECT_EQ(stats.words, 4);
    EXPECT_EQ(stats.wpm, 2);
    EXPECT_EQ(stats.days, 2);
    EXPECT_DOUBLE_EQ(stats.months, 2.0 / 30);
    // Only spaces separate words: the tab and the newline leave this as one.
    EXPECT_EQ(HistoryPage::wordCount(" tab\tand\nnewline "), 1);

    // A length read from a record file may be absurdly small: the rate saturates, never overflows.
    EXPECT_EQ(HistoryPage::statistics({record("two words", 1e-300, local(2026, 3, 1, 9, 0))}).wpm,
              std::int64_t{1} << 53);
}

TEST_F(HistoryPageTest, RecordsAreDeliveredEscaped) {
    // The text holds both a closing script tag, which would end the page's script early, and a
    // placeholder name, which must stay plain text and not be filled in.
    auto entry = record("</script><b>__SETUP__", 2.5, local(2026, 3, 1, 9, 5));
    // A raw text equal to the final text is delivered as an empty raw_text, as the expected entry
    // below shows.
    entry.raw = entry.text;
    entry.app = "Editor";
    auto page = HistoryPage::fill(home.i18n, "<script>var data = __DATA__;</script>", {entry}, "history");
    EXPECT_EQ(page.find("</script><b>"), std::string::npos);
    EXPECT_NE(page.find("\\u003c/script>\\u003cb>__SETUP__"), std::string::npos);
    // Parsed back, the escaped text equals the original, so the escaping changes only how it is
    // written.
    auto data = filled(home.i18n, {entry})[0];
    EXPECT_EQ(data, Json::array({{{"id", entry.id.string()},
                                  {"ts", "2026-03-01T09:05:00"},
                                  {"text", entry.text},
                                  {"raw_text", ""},
                                  {"app", "Editor"},
                                  {"duration_sec", 2.5}}}));
}

TEST_F(HistoryPageTest, UnknownTabsOpenTheFirstTab) {
    EXPECT_EQ(HistoryPage::setup("notes").at("tab"), "history");
    // The byte 0xff is not valid UTF-8, and such a value is written as null.
    EXPECT_EQ(HistoryPage::jsonText(Json("\xff")), "null");
}
