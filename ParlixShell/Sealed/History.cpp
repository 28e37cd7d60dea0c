/*
 * Turns record payloads from the archive store into history records and the sheet's JSON rows.
 * Reads of several records pass the store's bytes through decodePayload, drop what does not decode
 * and sort by each record's own time, since file order need not match it. The sheet is built by
 * tree() from recent() and legacyCount(), and shrinks to one unlock row while the gate is closed.
 */
#include "ParlixShell/Sealed/History.hpp"

#include "ParlixShell/Sealed/ArchiveGate.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <ctime>

namespace parlix {
namespace {

using platform::Json;

// File order and "at" order can differ, so recent() looks past the requested count: a request for
// 12 with 200 entries reads 50 files, sorts what decodes and keeps 12.
constexpr std::size_t candidateFloor = 50;
// Counted in graphemes, so a cut does not split a visible character; the ellipsis comes on top,
// making a cut title 53 long.
constexpr std::size_t titleLength = 52;

std::optional<HistoryRecord> decodePayload(const ArchiveStore::Bytes& payload, const platform::Uuid& fileId) {
    return HistoryRecord::decode(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
                                 fileId);
}

// Stability decides ties: recent() feeds the latest modified file first and keeps it ahead, while
// records() keeps the order of loadAll().
void newestFirst(std::vector<HistoryRecord>& records) {
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.at > b.at; });
}

std::string title(const std::string& text) {
    if (platform::unicode::graphemeCount(text) <= titleLength) return text;
    return platform::unicode::graphemePrefix(text, titleLength) + "\u2026";
}

// "HH:mm" in the user's time zone.
std::string clockTime(std::chrono::system_clock::time_point at) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

Json actionRow(const std::string& key, const std::string& title, const std::string& valueLabel = "") {
    return {{"key", key}, {"title", title}, {"action", true}, {"valueLabel", valueLabel}};
}

Json recordRow(const HistoryRecord& record, const I18n& i18n) {
    return {{"key", "history_row:" + record.id.string()},
            {"title", title(record.text)},
            {"acts", {"copy", "delete"}},
            {"options",
             {{{"value", "copy"}, {"label", i18n.t("history.copy")}},
              {{"value", "delete"}, {"label", i18n.t("history.delete")}}}},
            {"valueLabel", clockTime(record.at)}};
}

} // namespace

std::optional<platform::Uuid> History::append(const HistoryRecord& record) {
    auto json = record.encoded();
    if (!json) {
        say("история: запись не собралась");
        return std::nullopt;
    }
    if (!deps_.store.write(record.id, platform::crypto::bytesOf(*json))) return std::nullopt;
    return record.id;
}

std::vector<HistoryRecord> History::recent(std::size_t count) const {
    if (!deps_.gate.isOpen()) return {};
    auto entries = deps_.store.entries();
    // The bound by entries.size() keeps the reverse iterator inside the list: with 30 entries and
    // a count of 12, max gives 50 and min gives 30.
    std::size_t candidates = std::min(entries.size(), std::max(count, candidateFloor));
    std::vector<HistoryRecord> records;
    for (auto it = entries.rbegin(); it != entries.rbegin() + static_cast<std::ptrdiff_t>(candidates); ++it) {
        if (auto payload = deps_.store.read(it->id)) {
            // A file that cannot be read or decoded is skipped without a substitute, so fewer than
            // count records may come back.
            if (auto record = decodePayload(*payload, it->id)) records.push_back(std::move(*record));
        }
    }
    newestFirst(records);
    // Cutting must follow the sort, or a newer record from an older file could be lost.
    if (records.size() > count) records.resize(count);
    return records;
}

std::optional<HistoryRecord> History::find(const platform::Uuid& id) const {
    if (!deps_.gate.isOpen()) return std::nullopt;
    auto payload = deps_.store.read(id);
    if (!payload) return std::nullopt;
    return decodePayload(*payload, id);
}

std::vector<HistoryRecord> History::records() const {
    auto loaded = deps_.store.loadAll();
    if (loaded.unreadable > 0) {
        say("история: не открылось записей — " + std::to_string(loaded.unreadable) + " " +
            "(остались на месте, ничего не удалено)");
    }
    std::vector<HistoryRecord> records;
    for (const auto& [id, payload] : loaded.payloads) {
        if (auto record = decodePayload(payload, id)) records.push_back(std::move(*record));
    }
    newestFirst(records);
    return records;
}

std::vector<HistoryRecord> History::all() const {
    if (!deps_.gate.isOpen()) return {};
    return records();
}

std::optional<std::filesystem::path> History::legacyFile() const {
    auto path = deps_.supportFolder / "history.json";
    std::error_code error;
    // symlink_status looks at the link itself, so a link with a missing target still counts as
    // present.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return std::nullopt;
    return path;
}

std::size_t History::legacyCount() const {
    auto path = legacyFile();
    if (!path) return 0;
    try {
        // With exceptions off, malformed JSON parses to a discarded value, which is no array and
        // counts 0; the try block is there for the file read.
        Json json = Json::parse(platform::files::readText(*path), nullptr, false);
        return json.is_array() ? json.size() : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

Json History::tree() const {
    if (!deps_.gate.isOpen()) return Json::array({actionRow("archive_unlock:history", deps_.i18n.t("menu.history"))});
    Json rows = Json::array();
    for (const auto& record : recent(12))
        rows.push_back(recordRow(record, deps_.i18n));
    // Tested before the legacy row is added, so an old file alone still shows the empty-history
    // row first.
    if (rows.empty()) rows.push_back(actionRow("history_none", deps_.i18n.t("history.empty.title")));
    if (std::size_t legacy = legacyCount(); legacy != 0) {
        rows.push_back(actionRow("history_legacy", deps_.i18n.t("archive.tab.history"),
                                 "history.json · " + std::to_string(legacy)));
    }
    return rows;
}

} // namespace parlix
