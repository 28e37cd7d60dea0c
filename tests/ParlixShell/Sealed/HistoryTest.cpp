/*
 * Checks the history of dictated texts: the JSON form of a record, its sealed storage, and the
 * readers built on top. Records enter through append, or as raw JSON through the store when a test
 * needs something the encoder would not write. Three orders are kept apart: file modification time
 * picks what recent looks at, the time inside the record sorts the result, and file order settles
 * ties. The archive_lock setting starts closed and hides records from recent, find, all and tree,
 * so most fixture tests call open() first. Those that depend on file order set modification times
 * by hand.
 */
#include "ParlixShell/Sealed/History.hpp"

#include "ParlixShell/Sealed/InternetDate.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "tests/ParlixShell/SealedHome.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

using namespace parlix;
using platform::Json;
using platform::Uuid;
using Origin = HistoryRecord::Origin;
using Status = HistoryRecord::Status;

using testsupport::setModified;

namespace {

// The result is dereferenced unchecked, so the text must be a date that InternetDate::parse
// accepts.
std::chrono::system_clock::time_point at(std::string_view text) { return *InternetDate::parse(text); }

// Fields not set here keep their defaults. The id differs from record to record, which lets tests
// store dozens of these side by side.
HistoryRecord recordAt(std::string_view when, std::string text = "text") {
    HistoryRecord record;
    record.text = std::move(text);
    record.at = at(when);
    return record;
}

std::vector<Uuid> idsOf(const std::vector<HistoryRecord>& records) {
    std::vector<Uuid> ids;
    for (const auto& record : records)
        ids.push_back(record.id);
    return ids;
}

class HistoryTest : public ::testing::Test {
protected:
    // Switches the lock setting off; without this call recent, find and all answer as if there
    // were no records.
    void open() { home.settings.set("archive_lock", false); }
    // Appends a record and dates its file `modified` seconds after the epoch.
    Uuid stored(const HistoryRecord& record, long modified) {
        EXPECT_EQ(home.history.append(record), record.id);
        setModified(home.history.store().fileFor(record.id), modified);
        return record.id;
    }
    // Seals the JSON as it stands, without HistoryRecord::encoded, so a file can lack an id or
    // hold an unknown status.
    void storeRaw(const Uuid& id, const std::string& json) {
        ASSERT_TRUE(home.history.store().write(id, platform::crypto::bytesOf(json)));
    }
    testsupport::SealedHome home;
};

// Stands for the id a record's file is named by, which decode falls back on when the JSON has
// none.
const Uuid fileId = *Uuid::parse("00000000-0000-4000-8000-000000000001");

} // namespace

TEST(HistoryRecord, EncodesEveryKeyAndReadsItBack) {
    HistoryRecord record = recordAt("2025-03-01T09:15:00Z", "Hallo");
    record.raw = "привет";
    record.seconds = 2.5;
    record.app = "Editor";
    record.origin = Origin::translation;
    record.status = Status::pending;
    // Comparing parsed JSON rather than text leaves key order and spacing free, while an extra or
    // missing key still fails. With no result note set, resultNoteID must be absent altogether,
    // not null.
    auto json = Json::parse(*record.encoded());
    EXPECT_EQ(json, Json({{"id", record.id.string()},
                          {"text", "Hallo"},
                          {"raw", "привет"},
                          {"seconds", 2.5},
                          {"app", "Editor"},
                          {"at", "2025-03-01T09:15:00Z"},
                          {"origin", "translation"},
                          {"status", "pending"}}));
    EXPECT_EQ(HistoryRecord::decode(*record.encoded(), fileId), record);

    record.resultNoteID = Uuid::random();
    EXPECT_EQ(Json::parse(*record.encoded())["resultNoteID"], record.resultNoteID->string());
    EXPECT_EQ(HistoryRecord::decode(*record.encoded(), fileId), record);

    // NaN cannot be written as JSON, so encoding gives nothing instead of a record that would not
    // read back.
    record.seconds = std::nan("");
    EXPECT_EQ(record.encoded(), std::nullopt);
}

TEST(HistoryRecord, DecodingIsLenientAboutKeysAndStrictAboutValues) {
    auto before = std::chrono::system_clock::now();
    // Missing keys take defaults and unknown ones are ignored, so records with fewer or more keys
    // still load. A missing date becomes the moment of decoding, hence the comparison with the
    // time taken before.
    auto defaults = HistoryRecord::decode(R"({"unknown":[1,2]})", fileId);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->id, fileId); // no "id": the file's own, so the record can be deleted
    EXPECT_EQ(defaults->text, "");
    EXPECT_EQ(defaults->seconds, 0);
    EXPECT_GE(defaults->at, before);
    EXPECT_EQ(defaults->origin, Origin::dictation);
    EXPECT_EQ(defaults->status, Status::saved);
    EXPECT_EQ(defaults->resultNoteID, std::nullopt);
    // A null counts as a missing key, not as a value of the wrong type.
    auto nulls = HistoryRecord::decode(R"({"id":null,"text":null,"status":null,"resultNoteID":null})", fileId);
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->id, fileId);
    EXPECT_EQ(nulls->status, Status::saved);

    for (const char* readable :
         {R"({"origin":"noteCapture","status":"failed"})", R"({"at":"2025-03-01T12:15:00+03:00"})",
          R"({"id":"0123abcd-4567-89ef-0123-456789abcdef","seconds":3})"}) {
        EXPECT_TRUE(HistoryRecord::decode(readable, fileId)) << readable;
    }
    // One bad value refuses the whole record rather than falling back to a default. Enum names are
    // matched by case, and an empty resultNoteID is not taken for an absent one. As for the dates,
    // a clock that counts nanoseconds in 64 bits reaches about 292 years either side of 1970, so
    // the years 0, 1600 and 9999 would overflow it.
    for (const char* unreadable :
         {R"({"status":"archived"})", R"({"origin":"Dictation"})", R"({"at":"yesterday"})", R"({"at":1740820500})",
          R"({"text":5})", R"({"seconds":"2"})", R"({"id":"not-a-uuid"})", R"({"resultNoteID":""})", R"([])",
          "not json",
          // Dates the clock cannot hold.
          R"({"at":"1600-01-01T00:00:00Z"})", R"({"at":"0000-01-01T00:00:00Z"})", R"({"at":"9999-12-31T23:59:59Z"})"}) {
        EXPECT_FALSE(HistoryRecord::decode(unreadable, fileId)) << unreadable;
    }
}

TEST_F(HistoryTest, AClosedLockHidesRecordsButNotTheirStorage) {
    // Appending works while the lock is closed, so dictation can go on being recorded; only the
    // reading side is held back. records() ignores the lock and still sees the file.
    auto id = home.history.append(recordAt("2025-03-01T09:15:00Z"));
    ASSERT_TRUE(id);
    EXPECT_TRUE(home.history.recent(12).empty());
    EXPECT_EQ(home.history.find(*id), std::nullopt);
    EXPECT_TRUE(home.history.all().empty());
    EXPECT_EQ(home.history.records().size(), 1u);
    // A legacy file is present too, yet the expected tree has only the unlock row: a closed lock
    // must not reveal that older history exists either.
    std::ofstream(home.supportFolder() / "history.json") << "[1,2]";
    Json expected = {{{"key", "archive_unlock:history"},
                      {"title", home.i18n.t("menu.history")},
                      {"action", true},
                      {"valueLabel", ""}}};
    EXPECT_EQ(home.history.tree(), expected);

    open();
    EXPECT_EQ(idsOf(home.history.recent(12)), std::vector<Uuid>{*id});
    EXPECT_EQ(home.history.find(*id)->id, *id);
    EXPECT_EQ(home.history.all().size(), 1u);
}

TEST_F(HistoryTest, RecentLooksAtTheNewestFilesAndRecordsAtAll) {
    open();
    // The oldest file holds the newest record.
    HistoryRecord newest = recordAt("2030-01-01T00:00:00Z");
    // With the oldest modification time of the 60 files, this one falls outside the newest files
    // that recent opens, although its record date is the latest.
    stored(newest, 1000);
    std::vector<Uuid> others;
    for (int i = 0; i < 59; ++i) {
        char when[32];
        // The minutes run from 00 to 58, so file order and record order agree for these 59 and the
        // last one stored is the newest.
        std::snprintf(when, sizeof when, "2025-01-01T00:%02d:00Z", i);
        others.push_back(stored(recordAt(when), 2000 + i));
    }
    auto recent = home.history.recent(12);
    ASSERT_EQ(recent.size(), 12u);
    // recent limits the files first and sorts by record date afterwards, so it can miss a newer
    // record in an old file. records() opens all 60 and puts that record first.
    EXPECT_EQ(recent.front().id, others.back());
    auto recentIds = idsOf(recent);
    EXPECT_EQ(std::count(recentIds.begin(), recentIds.end(), newest.id), 0);
    auto records = home.history.records();
    ASSERT_EQ(records.size(), 60u);
    EXPECT_EQ(records.front().id, newest.id);
}

// When dates are equal, recent lists the later file first and records() the earlier one. Changing
// how either walks the files, or sorting in a way that does not keep equal elements in place,
// would break this.
TEST_F(HistoryTest, EqualTimesFollowTheFileOrderEachReaderDefines) {
    open();
    Uuid earlierFile = stored(recordAt("2025-03-01T09:15:00Z"), 1000);
    Uuid laterFile = stored(recordAt("2025-03-01T09:15:00Z"), 2000);
    EXPECT_EQ(idsOf(home.history.recent(12)), (std::vector<Uuid>{laterFile, earlierFile}));
    EXPECT_EQ(idsOf(home.history.records()), (std::vector<Uuid>{earlierFile, laterFile}));
}

TEST_F(HistoryTest, UnreadableFilesAreCountedAndKept) {
    open();
    Uuid good = stored(recordAt("2025-03-01T09:15:00Z"), 1000);
    Uuid undecodable = Uuid::random();
    // This file opens as an envelope but its JSON is refused, since the status is unknown.
    storeRaw(undecodable, R"({"status":"archived"})");
    Uuid damaged = Uuid::random();
    // An envelope carries the id it was sealed for, so a byte-for-byte copy under another name
    // does not open.
    std::filesystem::copy_file(home.history.store().fileFor(good), home.history.store().fileFor(damaged));
    home.clearLog();

    EXPECT_EQ(idsOf(home.history.records()), std::vector<Uuid>{good});
    auto lines = home.logLines();
    // Two bad files must not stop the readable record from being returned. The summary comes last,
    // after a line about a single object.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "история: не открылось записей — 1 (остались на месте, ничего не удалено)");
    EXPECT_TRUE(std::filesystem::exists(home.history.store().fileFor(damaged)));
    EXPECT_EQ(home.history.find(undecodable), std::nullopt);
}

TEST_F(HistoryTest, ARecordWithoutIdCanBeFoundAndDeletedThroughItsFile) {
    open();
    Uuid id = Uuid::random();
    // With no id in the JSON, the record takes the id of its file. That is what makes the removal
    // below reach the right file; a random id would leave a record that is shown but cannot be
    // deleted.
    storeRaw(id, R"({"text":"без имени","at":"2025-03-01T09:15:00Z"})");
    auto recent = home.history.recent(1);
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].id, id);
    EXPECT_EQ(home.history.find(id)->text, "без имени");
    EXPECT_TRUE(home.history.store().remove(recent[0].id));
    EXPECT_TRUE(home.history.records().empty());
}

TEST_F(HistoryTest, AppendRefusesWhatCannotBeEncoded) {
    // C3 starts a two-byte UTF-8 sequence that never ends, so the text is invalid. The refusal
    // comes before sealing, and the store stays empty.
    EXPECT_EQ(home.history.append(recordAt("2025-03-01T09:15:00Z", "\xC3")), std::nullopt);
    EXPECT_EQ(home.logLines(), std::vector<std::string>{"история: запись не собралась"});
    EXPECT_TRUE(home.history.store().entries().empty());
}

// Sets the process time zone for the test's duration (the clock-time labels use it).
class TimeZone {
public:
    // The old value is copied into a string because the pointer from getenv may not outlive
    // setenv. tzset makes the C library take up the new zone. The environment belongs to the whole
    // process, so no other thread should read it meanwhile.
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A variable that was unset is removed again rather than set to an empty string, which is a
    // different setting.
    ~TimeZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, as distinct from set to an empty value.
    std::optional<std::string> previous_;
};

TEST_F(HistoryTest, TreeRowsForRecordsTheEmptyStoreAndTheLegacyFile) {
    TimeZone utc("UTC");
    open();
    Json none = {
        {"key", "history_none"}, {"title", home.i18n.t("history.empty.title")}, {"action", true}, {"valueLabel", ""}};
    EXPECT_EQ(home.history.tree(), Json::array({none}));

    struct Legacy {
        const char* content;
        std::size_t count;
    };
    // Only a top-level array counts, by its number of elements whatever their types: the last one
    // holds 1, 2, 3, {}, [], null and "x", which makes 7. An object or broken text counts as 0.
    // The file is replaced in each round, so legacyCount has to read it anew.
    for (auto [content, count] :
         {Legacy{"[]", 0}, Legacy{"{\"a\":1}", 0}, Legacy{"not json", 0}, Legacy{"[1,2,3,{},[],null,\"x\"]", 7}}) {
        platform::files::createDirectories(home.supportFolder());
        platform::files::writeAtomically(home.supportFolder() / "history.json", std::string_view(content));
        EXPECT_EQ(home.history.legacyCount(), count) << content;
    }
    Json legacy = {{"key", "history_legacy"},
                   {"title", home.i18n.t("archive.tab.history")},
                   {"action", true},
                   {"valueLabel", "history.json · 7"}};
    // The legacy row is added after the rows for the store and does not replace the one that says
    // the store is empty.
    EXPECT_EQ(home.history.tree(), Json::array({none, legacy}));
    EXPECT_EQ(home.history.legacyFile(), home.supportFolder() / "history.json");
    std::filesystem::remove(home.supportFolder() / "history.json");
    EXPECT_EQ(home.history.legacyFile(), std::nullopt);
    EXPECT_EQ(home.history.legacyCount(), 0u);

    // The title limit is tested on both sides: 52 characters stay whole, while 53 are cut to the
    // first 52 plus an ellipsis.
    std::string exact(52, 'a');
    std::string longer = std::string(52, 'b') + "c";
    HistoryRecord first = recordAt("2025-03-01T09:15:00Z", exact);
    HistoryRecord second = recordAt("2025-03-01T18:05:00Z", longer);
    stored(first, 1000);
    stored(second, 2000);
    Json options = {{{"value", "copy"}, {"label", home.i18n.t("history.copy")}},
                    {{"value", "delete"}, {"label", home.i18n.t("history.delete")}}};
    // Newest record first, so the one stored second leads. The clock labels are local time and
    // equal the record times only because the zone is set to UTC above.
    Json expected = {
        {{"key", "history_row:" + second.id.string()},
         {"title", std::string(52, 'b') + "\u2026"},
         {"acts", {"copy", "delete"}},
         {"options", options},
         {"valueLabel", "18:05"}},
        {{"key", "history_row:" + first.id.string()},
         {"title", exact},
         {"acts", {"copy", "delete"}},
         {"options", options},
         {"valueLabel", "09:15"}},
    };
    EXPECT_EQ(home.history.tree(), expected);
}
