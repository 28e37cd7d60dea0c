/*
 * Converts a history record to JSON and back. Encoding names the enums through rawValue, and
 * decoding searches the same names, so both directions share one table. Decoding starts from a
 * record of defaults and overlays the members present; each passes through readMember, and the
 * first refused value stops the chain and discards the whole record.
 */
#include "ParlixShell/Sealed/HistoryRecord.hpp"

#include "ParlixShell/Sealed/InternetDate.hpp"
#include "platform/core/Json.hpp"

#include <cmath>

namespace parlix {
namespace {

using platform::Json;

// Matches exactly, case included: "saved" is found, "Saved" is not. A value missing from the array
// could be written but not read back, so the arrays must grow with the enums.
template <typename Enum, std::size_t count>
std::optional<Enum> fromRaw(const std::array<Enum, count>& all, std::string_view text) {
    for (Enum value : all) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

// The member, or null when missing; absent and null both mean "take the default".
const Json& member(const Json& object, const char* key) {
    // Static because a reference to it is returned; a local null would dangle.
    static const Json null;
    auto it = object.find(key);
    return it == object.end() ? null : *it;
}

// Reads one optional member with `read`; false when present with a value `read` refuses.
template <typename Read> bool readMember(const Json& object, const char* key, Read read) {
    const Json& value = member(object, key);
    return value.is_null() || read(value);
}

// Like the readers below, writes to out just on success, so a refused or absent member leaves the
// default in place.
bool readString(const Json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

bool readNumber(const Json& value, double& out) {
    if (!value.is_number()) return false;
    out = value.get<double>();
    return true;
}

// A string member parsed by `parse` (a UUID, a date, a raw value); false when it does not parse.
template <typename T, typename Parse> bool readParsed(const Json& value, Parse parse, T& out) {
    if (!value.is_string()) return false;
    auto parsed = parse(value.get_ref<const std::string&>());
    if (parsed) out = *parsed;
    return parsed.has_value();
}

} // namespace

// These strings are the stored form; changing one makes records already written with it
// unreadable. Past the switch lies only a value outside the enum.
std::string_view rawValue(HistoryRecord::Origin origin) {
    switch (origin) {
    case HistoryRecord::Origin::dictation: return "dictation";
    case HistoryRecord::Origin::translation: return "translation";
    case HistoryRecord::Origin::noteCapture: return "noteCapture";
    }
    return {};
}

std::string_view rawValue(HistoryRecord::Status status) {
    switch (status) {
    case HistoryRecord::Status::pending: return "pending";
    case HistoryRecord::Status::inserted: return "inserted";
    case HistoryRecord::Status::saved: return "saved";
    case HistoryRecord::Status::sent: return "sent";
    case HistoryRecord::Status::failed: return "failed";
    }
    return {};
}

std::optional<HistoryRecord::Origin> originFromRawValue(std::string_view text) { return fromRaw(allOrigins, text); }
std::optional<HistoryRecord::Status> statusFromRawValue(std::string_view text) { return fromRaw(allStatuses, text); }

std::optional<std::string> HistoryRecord::encoded() const {
    // JSON has no literal for NaN or infinity, and a null in their place would be read back as the
    // default 0.
    if (!std::isfinite(seconds)) return std::nullopt;
    // The time is written in whole seconds, so a record made at 09:15:00.7 comes back as 09:15:00
    // and no longer compares equal.
    Json json = {{"id", id.string()},
                 {"text", text},
                 {"raw", raw},
                 {"seconds", seconds},
                 {"app", app},
                 {"at", InternetDate::format(at)},
                 {"origin", rawValue(origin)},
                 {"status", rawValue(status)}};
    if (resultNoteID) json["resultNoteID"] = resultNoteID->string();
    try {
        return json.dump();
    } catch (const std::exception&) {
        return std::nullopt; // text that is not UTF-8
    }
}

std::optional<HistoryRecord> HistoryRecord::decode(std::string_view text, const platform::Uuid& fileId) {
    Json json = Json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    HistoryRecord record;
    record.id = fileId;
    // Stands in when "at" is missing, so such a record gets the moment of decoding and sorts among
    // the newest.
    record.at = std::chrono::system_clock::now();
    auto uuid = [](std::string_view v) { return platform::Uuid::parse(v); };
    auto date = [](std::string_view v) { return InternetDate::parse(v); };
    // The outer optional tells readParsed whether the text parsed; the inner one is the value
    // stored in resultNoteID.
    auto optionalUuid = [](std::string_view v) -> std::optional<std::optional<platform::Uuid>> {
        if (auto id = platform::Uuid::parse(v)) return id;
        return std::nullopt;
    };
    // Keys not listed here are ignored. {"text": "hi"} decodes with the file's id and status
    // saved, but {"text": "hi", "status": "done"} yields nothing.
    bool ok =
        readMember(json, "id", [&](const Json& v) { return readParsed(v, uuid, record.id); }) &&
        readMember(json, "text", [&](const Json& v) { return readString(v, record.text); }) &&
        readMember(json, "raw", [&](const Json& v) { return readString(v, record.raw); }) &&
        readMember(json, "app", [&](const Json& v) { return readString(v, record.app); }) &&
        readMember(json, "seconds", [&](const Json& v) { return readNumber(v, record.seconds); }) &&
        readMember(json, "at", [&](const Json& v) { return readParsed(v, date, record.at); }) &&
        readMember(json, "origin", [&](const Json& v) { return readParsed(v, originFromRawValue, record.origin); }) &&
        readMember(json, "status", [&](const Json& v) { return readParsed(v, statusFromRawValue, record.status); }) &&
        readMember(json, "resultNoteID",
                   [&](const Json& v) { return readParsed(v, optionalUuid, record.resultNoteID); });
    if (!ok) return std::nullopt;
    return record;
}

} // namespace parlix
