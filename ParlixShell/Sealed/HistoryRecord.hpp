#pragma once

#include "platform/core/Uuid.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace parlix {

// One history entry: a delivered dictation as the history store seals it, in a compact JSON
// object ("id", "text", "raw", "seconds", "app", "at", "origin", "status", and "resultNoteID"
// when set). Reading is lenient about missing keys and strict about values. A plain value.
struct HistoryRecord {
    // How the text came about.
    enum class Origin { dictation, translation, noteCapture };
    // What became of the text.
    enum class Status { pending, inserted, saved, sent, failed };

    platform::Uuid id = platform::Uuid::random();
    std::string text;                         // as delivered, after any translation
    std::string raw;                          // recognised text before translation; empty when equal to text
    double seconds = 0;                       // recording length, seconds
    std::string app;                          // the application in front at delivery; empty when none
    std::chrono::system_clock::time_point at; // when the record was made
    Origin origin = Origin::dictation;
    Status status = Status::saved;
    std::optional<platform::Uuid> resultNoteID; // a note made from the dictation

    friend bool operator==(const HistoryRecord&, const HistoryRecord&) = default;

    // The JSON form; nothing when a value cannot be written (text that is not UTF-8, a
    // duration that is not finite).
    std::optional<std::string> encoded() const;
    // Reads the JSON form. A missing or null key takes its default; a missing "id" takes
    // `fileId`, the UUID of the file that holds the record, so the record can still be found
    // and deleted. A value of the wrong type or outside its set makes the record unreadable.
    static std::optional<HistoryRecord> decode(std::string_view json, const platform::Uuid& fileId);
};

inline constexpr std::array<HistoryRecord::Origin, 3> allOrigins = {
    HistoryRecord::Origin::dictation, HistoryRecord::Origin::translation, HistoryRecord::Origin::noteCapture};
inline constexpr std::array<HistoryRecord::Status, 5> allStatuses = {
    HistoryRecord::Status::pending, HistoryRecord::Status::inserted, HistoryRecord::Status::saved,
    HistoryRecord::Status::sent, HistoryRecord::Status::failed};

std::string_view rawValue(HistoryRecord::Origin origin);
std::string_view rawValue(HistoryRecord::Status status);
std::optional<HistoryRecord::Origin> originFromRawValue(std::string_view text);
std::optional<HistoryRecord::Status> statusFromRawValue(std::string_view text);

} // namespace parlix
