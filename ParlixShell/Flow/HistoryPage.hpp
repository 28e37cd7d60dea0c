#pragma once

#include "ParlixShell/Sealed/HistoryRecord.hpp"
#include "platform/core/JsonFwd.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

class I18n;

// The text of the history window's page: the page template with its placeholders filled with
// the records as JSON, their statistics, the labels and a few fixed settings. The template is
// filled in one pass, so a dictated text that happens to contain a placeholder name stays
// text; every JSON value has its "<" written as \u003c, so no text can close the page's script.
// Pure functions over their arguments; safe from any thread.
class HistoryPage {
public:
    HistoryPage() = delete;

    struct Statistics {
        std::int64_t dictations = 0;
        std::int64_t words = 0; // runs of characters between single spaces
        std::int64_t wpm = 0;   // words per minute of recording, truncated; 0 without any seconds
        std::int64_t days = 0;  // distinct local calendar days
        double months = 0;      // days / 30
    };

    // The tabs the page offers.
    static const std::vector<std::string>& tabs();
    // The page for these records (newest first) opened on `tab` (the first tab when it is none),
    // its texts in the interface language of `i18n`.
    static std::string fill(const I18n& i18n, std::string_view pageTemplate, const std::vector<HistoryRecord>& records,
                            const std::string& tab);

    static platform::Json recordObjects(const std::vector<HistoryRecord>& records);
    static Statistics statistics(const std::vector<HistoryRecord>& records);
    static platform::Json statisticsObject(const Statistics& statistics);
    static platform::Json setup(const std::string& tab);
    static platform::Json labels(const I18n& i18n);
    // Compact JSON with "<" escaped; "null" when the value cannot be written.
    static std::string jsonText(const platform::Json& value);
    static std::int64_t wordCount(std::string_view text);
    // "yyyy-MM-ddTHH:mm:ss" in local time.
    static std::string localTimestamp(std::chrono::system_clock::time_point at);
};

} // namespace parlix
