/*
 * Turns history records into the text of a web page. The records pass along two paths, one object
 * per record for the list and one set of totals over them all; both become JSON, are made fit for
 * a script block and replace placeholders in the template. Days and timestamps use the machine's
 * local time zone, so the same records can give another day count elsewhere. Nothing is kept
 * between calls apart from the constant tab list.
 */
#include "ParlixShell/Flow/HistoryPage.hpp"

#include "ParlixShell/Services/I18n.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <set>
#include <utility>

namespace parlix {
namespace {

using platform::Json;

// localtime_r fills the caller's own struct, where plain localtime would share one static buffer
// between threads.
std::tm localTime(std::chrono::system_clock::time_point at) {
    auto seconds = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    return parts;
}

// Replaces each placeholder where it stands in the template; replacement texts are not
// searched again.
std::string substitute(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values) {
    // Copies plain text up to the next "__", then tries each placeholder name at that spot. With
    // TITLE set to "Log", "a__TITLE__b" gives "a", then "Log", and the search resumes at "b",
    // behind the inserted text.
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto next = text.find("__", at);
        if (next == std::string_view::npos) break;
        out.append(text.substr(at, next - at));
        auto found =
            std::ranges::find_if(values, [&](const auto& value) { return text.substr(next).starts_with(value.first); });
        // Not a known name: only one underscore is passed over, so in "___DATA__" the placeholder
        // starting at the second underscore is still found.
        if (found == values.end()) {
            out.push_back(text[next]);
            at = next + 1;
            continue;
        }
        out.append(found->second);
        at = next + found->first.size();
    }
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

} // namespace

const std::vector<std::string>& HistoryPage::tabs() {
    static const std::vector<std::string> tabs{"history"};
    return tabs;
}

std::string HistoryPage::localTimestamp(std::chrono::system_clock::time_point at) {
    auto parts = localTime(at);
    char text[32];
    // A four-digit year gives 19 characters and a terminator, well within the buffer. The text
    // carries no zone offset.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return text;
}

// A word starts at a character that follows a space or the start of the text. Only the space
// separates: "a  b" counts 2, and "a\nb" counts 1 because the line break belongs to the word.
std::int64_t HistoryPage::wordCount(std::string_view text) {
    std::int64_t words = 0;
    bool inWord = false;
    for (char c : text) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    return words;
}

// Keeps the order of the records. raw_text is left empty when the raw text equals the final one,
// so the page receives a second version only where there is one.
Json HistoryPage::recordObjects(const std::vector<HistoryRecord>& records) {
    auto list = Json::array();
    for (const auto& record : records) {
        list.push_back({
            {"id", record.id.string()},
            {"ts", localTimestamp(record.at)},
            {"text", record.text},
            {"raw_text", record.raw == record.text ? std::string() : record.raw},
            {"app", record.app},
            {"duration_sec", record.seconds},
        });
    }
    return list;
}

// Speed is total words over total minutes, not an average of the records' own speeds: 300 words in
// 120 seconds give 300 / 2 = 150.
HistoryPage::Statistics HistoryPage::statistics(const std::vector<HistoryRecord>& records) {
    Statistics stats;
    double seconds = 0;
    std::set<std::pair<int, int>> days;
    for (const auto& record : records) {
        stats.words += wordCount(record.text);
        seconds += record.seconds;
        auto parts = localTime(record.at);
        // Year and day of year together name a calendar day, so several records of one day count
        // once and the same day in two years counts twice.
        days.emplace(parts.tm_year, parts.tm_yday);
    }
    stats.dictations = static_cast<std::int64_t>(records.size());
    if (seconds > 0) {
        // A record's length comes from its file: a tiny one (1e-300 s) must not overflow the rate.
        const double wpm = static_cast<double>(stats.words) / (seconds / 60);
        constexpr double limit = 9007199254740992.0; // 2^53
        // The limit is tested before the cast, since converting a double beyond the integer's
        // range is undefined. An infinite rate fails the comparison too and takes the limit.
        stats.wpm = wpm < limit ? static_cast<std::int64_t>(wpm) : static_cast<std::int64_t>(limit);
    }
    stats.days = static_cast<std::int64_t>(days.size());
    stats.months = static_cast<double>(stats.days) / 30;
    return stats;
}

Json HistoryPage::statisticsObject(const Statistics& stats) {
    return {{"dictations", stats.dictations},
            {"words", stats.words},
            {"wpm", stats.wpm},
            {"days", stats.days},
            {"months", stats.months}};
}

Json HistoryPage::setup(const std::string& tab) {
    const auto& offered = tabs();
    // The tab can come from a message of the page, so an unknown one is replaced by the first
    // offered; the list must therefore never be empty.
    bool known = std::ranges::find(offered, tab) != offered.end();
    return {{"tabs", offered}, {"tab", known ? tab : offered.front()}, {"folder", ""}};
}

Json HistoryPage::labels(const I18n& i18n) {
    // The first name is the page's, the second the key of the interface string. Keep the size in
    // step with the rows: too many do not compile, and too few leave null pointers for the loop
    // below.
    static constexpr std::array<std::pair<const char*, const char*>, 22> keys{{
        {"today", "history.today"},
        {"yesterday", "history.yesterday"},
        {"copy", "history.copy"},
        {"delete", "history.delete"},
        {"deleteConfirm", "history.delete.confirm"},
        {"raw", "history.raw"},
        {"emptyTitle", "history.empty.title"},
        {"emptyText", "history.empty.text"},
        {"nothingTitle", "history.nothing.title"},
        {"nothingText", "history.nothing.text"},
        {"clear", "history.clear"},
        {"clearConfirm", "history.clear.confirm"},
        {"dictations", "history.tile.dictations"},
        {"words", "history.tile.words"},
        {"wpm", "history.tile.wpm"},
        {"saved", "history.tile.saved"},
        {"tabHistory", "archive.tab.history"},
        {"wordOne", "archive.word.one"},
        {"wordFew", "archive.word.few"},
        {"wordMany", "archive.word.many"},
        {"searchHistory", "history.search"},
        {"hidden", "history.hidden"},
    }};
    auto object = Json::object();
    for (const auto& [label, key] : keys)
        object[label] = i18n.t(key);
    return object;
}

std::string HistoryPage::jsonText(const Json& value) {
    std::string text;
    try {
        text = value.dump();
    } catch (const Json::exception&) {
        return "null";
    }
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '<')
            escaped += "\\u003c";
        else
            escaped.push_back(c);
    }
    return escaped;
}

std::string HistoryPage::fill(const I18n& i18n, std::string_view pageTemplate,
                              const std::vector<HistoryRecord>& records, const std::string& tab) {
    // Records that cannot be written (text that is not UTF-8) make the whole list "null".
    return substitute(pageTemplate, {
                                        {"__DATA__", jsonText(recordObjects(records))},
                                        {"__FILES__", jsonText(Json::array())},
                                        {"__NOTES__", jsonText(Json::array())},
                                        {"__SETUP__", jsonText(setup(tab))},
                                        {"__STATS__", jsonText(statisticsObject(statistics(records)))},
                                        {"__WORDS__", jsonText(labels(i18n))},
                                        {"__HIDDEN__", "0"},
                                        {"__PRICE__", "15"},
                                        {"__EGG_DAYS__", "30"},
                                        {"__TITLE__", i18n.t("history.title")},
                                        {"__SEARCH__", i18n.t("history.search")},
                                        {"__RTL__", ""},
                                    });
}

} // namespace parlix
