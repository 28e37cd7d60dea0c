/*
 * Checks how a recording becomes a sealed payload in the drafts store, how it is opened again, and
 * which outcome a broken payload gives. A payload is a four-byte little-endian length, that many
 * bytes of JSON meta, then raw four-byte float samples. Some tests go through write, open, rewrite
 * and pending; others put hand-made bytes straight into the store, so that only the parsing in
 * open is judged. Results show in two places, the returned case and the log, which is why several
 * tests clear the log just before the step they examine.
 */
#include "ParlixShell/Sealed/Drafts.hpp"

#include "ParlixShell/Sealed/InternetDate.hpp"
#include "ParlixShell/Sealed/Secrets.hpp"
#include "tests/ParlixShell/SealedHome.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace parlix;
using platform::Uuid;
using Bytes = ArchiveStore::Bytes;
using Case = Drafts::Opened::Case;

namespace {

std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = std::sin(static_cast<float>(i) * 0.01f);
    return samples;
}

// Lowest byte first: 01 02 00 00 gives 1 + 2 * 256 = 513. The last byte is cast before its shift
// because the others are promoted to int, and an int shifted by 24 would reach the sign bit for
// byte values from 128 up.
std::uint32_t metaLengthOf(const Bytes& payload) {
    return payload[0] | payload[1] << 8 | payload[2] << 16 | static_cast<std::uint32_t>(payload[3]) << 24;
}

// A payload built by hand: the length field, the meta text, then raw sample bytes.
Bytes handMade(std::uint32_t length, std::string_view meta, std::size_t sampleBytes) {
    // The length is written as given and not compared with meta.size(), so a row can claim more or
    // less meta than it holds. Each cast keeps the low eight bits of what is left after the shift.
    Bytes payload{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                  static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    payload.insert(payload.end(), meta.begin(), meta.end());
    for (std::size_t i = 0; i < sampleBytes; ++i)
        payload.push_back(0);
    return payload;
}

// The length field is the true one here, so whatever open objects to must lie in the meta or the
// samples.
Bytes withMeta(std::string_view meta, std::size_t sampleBytes) {
    return handMade(static_cast<std::uint32_t>(meta.size()), meta, sampleBytes);
}

class DraftsTest : public ::testing::Test {
protected:
    // Bypasses Drafts::write, which builds the meta itself, but still goes through the store, so
    // the object can be read back and only its payload is in question. The log is cleared between
    // the two steps to leave just the lines of open.
    Drafts::Opened openHandMade(const Bytes& payload, const Uuid& id) {
        EXPECT_TRUE(home.drafts.store().write(id, payload));
        home.clearLog();
        return home.drafts.open(id);
    }
    testsupport::SealedHome home;
};

// A meta that open accepts: rows that use it are decided by the length field or the sample bytes
// alone.
const std::string good = R"({"at":"2026-03-01T09:41:07Z","seconds":2.5,"language":"ru","translating":false})";

} // namespace

TEST_F(DraftsTest, ARecordingRoundTripsAndIsLogged) {
    auto samples = ramp(40000);
    // The stored time has whole seconds only. A write at 09:41:07.8 reads back as 09:41:07, which
    // would be earlier than an unfloored start time and fail the lower bound below.
    auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto id = home.drafts.write(samples, 2.5, "de", true);
    ASSERT_TRUE(id);

    auto payload = home.drafts.store().read(*id);
    ASSERT_TRUE(payload);
    std::uint32_t metaLength = metaLengthOf(*payload);
    // 40000 samples of four bytes each make 160000 bytes after the length field and the meta.
    EXPECT_EQ(payload->size(), 4 + metaLength + 160000u);
    // Only the last line is compared, since the first seal in a fresh home may also log the
    // creation of the archive key.
    EXPECT_EQ(home.logLines().back(),
              "черновик закрыт: " + id->string() + " — 2.5 с, " + std::to_string(payload->size()) + " Б");

    auto opened = home.drafts.open(*id);
    ASSERT_EQ(opened.kind, Case::draft);
    EXPECT_EQ(opened.draft->id, *id);
    EXPECT_EQ(opened.draft->samples, samples);
    EXPECT_EQ(opened.draft->meta.seconds, 2.5);
    EXPECT_EQ(opened.draft->meta.language, "de");
    EXPECT_TRUE(opened.draft->meta.translating);
    EXPECT_EQ(opened.draft->meta.tries, std::nullopt);
    EXPECT_GE(opened.draft->meta.at, before);
    EXPECT_LE(opened.draft->meta.at, std::chrono::system_clock::now());
}

// No samples is not an error when writing: the payload then ends right after the meta. It is open
// that tells such a draft apart, as hollow rather than closed, because its meta is still readable.
TEST_F(DraftsTest, AnEmptyRecordingIsStoredAndOpensHollow) {
    auto id = home.drafts.write({}, 0, "", false);
    ASSERT_TRUE(id);
    auto payload = home.drafts.store().read(*id);
    EXPECT_EQ(payload->size(), 4 + metaLengthOf(*payload));
    home.clearLog();
    EXPECT_EQ(home.drafts.open(*id).kind, Case::hollow);
    EXPECT_EQ(home.logLines(), std::vector<std::string>{"черновик " + id->string() + ": звука нет вовсе"});
}

TEST_F(DraftsTest, HandMadePayloadsGiveTheirOutcome) {
    struct Row {
        const char* name;
        Bytes payload;
        Case kind;
        const char* log; // after "черновик <UUID>"; empty: no line
        std::size_t samples;
    };
    // The rows follow the order of parsing: length field, meta, samples. A length of good.size() +
    // 1 with no samples points one byte past the end, and 0xFFFFFFFF would wrap to 3 if 4 were
    // added in 32 bits. Three sample bytes hold no whole float, so the draft is hollow; 4 * 5 + 2
    // = 22 bytes hold five floats and the two left over are dropped. Unknown keys are ignored, but
    // a missing language or a value of the wrong type closes the draft.
    const Row rows[] = {
        {"3 bytes", Bytes{1, 2, 3}, Case::closed, ": пусто вместо заголовка", 0},
        {"length 0", handMade(0, good, 8), Case::closed, ": длина заголовка не сходится", 0},
        {"length beyond", handMade(static_cast<std::uint32_t>(good.size() + 1), good, 0), Case::closed,
         ": длина заголовка не сходится", 0},
        {"length near 2^32", handMade(0xFFFFFFFFu, good, 8), Case::closed, ": длина заголовка не сходится", 0},
        {"not JSON", withMeta("{\"at\":", 8), Case::closed, ": описание не разобралось", 0},
        {"no language", withMeta(R"({"at":"2026-03-01T09:41:07Z","seconds":1,"translating":false})", 8), Case::closed,
         ": описание не разобралось", 0},
        {"at as a number", withMeta(R"({"at":1000,"seconds":1,"language":"","translating":false})", 8), Case::closed,
         ": описание не разобралось", 0},
        {"at with fraction",
         withMeta(R"({"at":"2026-03-01T09:41:07.5Z","seconds":1,"language":"","translating":false})", 8), Case::closed,
         ": описание не разобралось", 0},
        {"tries not an integer",
         withMeta(R"({"at":"2026-03-01T09:41:07Z","seconds":1,"language":"","translating":false,"tries":"1"})", 8),
         Case::closed, ": описание не разобралось", 0},
        {"translating as a number",
         withMeta(R"({"at":"2026-03-01T09:41:07Z","seconds":1,"language":"","translating":0})", 8), Case::closed,
         ": описание не разобралось", 0},
        {"3 sample bytes", withMeta(good, 3), Case::hollow, ": звука нет вовсе", 0},
        {"4k+2 sample bytes", withMeta(good, 4 * 5 + 2), Case::draft, "", 5},
        {"extra key",
         withMeta(R"({"x":[1],"at":"2026-03-01T09:41:07Z","seconds":1,"language":"","translating":true})", 4),
         Case::draft, "", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Uuid id = Uuid::random();
        auto opened = openHandMade(row.payload, id);
        EXPECT_EQ(opened.kind, row.kind);
        // A draft is handed over for the draft case alone; hollow and closed carry none, so
        // callers must look at the kind first.
        EXPECT_EQ(opened.draft.has_value(), row.kind == Case::draft);
        if (opened.draft) {
            EXPECT_EQ(opened.draft->samples.size(), row.samples);
        }
        // An empty log text leaves this list empty, which asserts that a draft that opens writes
        // no line at all.
        std::vector<std::string> expected;
        if (*row.log) expected.push_back("черновик " + id.string() + row.log);
        EXPECT_EQ(home.logLines(), expected);
    }
}

// Key order does not matter, an integer is accepted for seconds, and an offset is converted to
// UTC: 12:41:07+03:00 is the same moment as 09:41:07Z.
TEST_F(DraftsTest, MetaIsReadAsWritten) {
    auto opened = openHandMade(
        withMeta(R"({"translating":false,"tries":3,"language":"ru","seconds":7,"at":"2026-03-01T12:41:07+03:00"})", 4),
        Uuid::random());
    ASSERT_EQ(opened.kind, Case::draft);
    EXPECT_EQ(opened.draft->meta,
              (Drafts::Meta{*InternetDate::parse("2026-03-01T09:41:07Z"), 7.0, "ru", false, std::int64_t{3}}));
}

TEST_F(DraftsTest, MissingAndForeignDraftsAreClosed) {
    // An id with no file is closed silently, whereas a file that exists but cannot be opened is
    // logged.
    EXPECT_EQ(home.drafts.open(Uuid::random()).kind, Case::closed);
    EXPECT_TRUE(home.logLines().empty());

    auto id = home.drafts.write(ramp(10), 0.1, "", false);
    ASSERT_TRUE(id);
    // A new process whose key store holds another key: the draft was sealed under an earlier key.
    home.keys().put(Secrets::keyService, Secrets::keyAccount, Bytes(32, 0x42));
    // A new Secrets is needed because one that has already sealed keeps its key in memory and
    // would not notice the replaced item.
    Secrets later({.keyStore = home.keyStore(), .privateRoot = home.privateRoot()});
    home.clearLog();
    EXPECT_EQ(Drafts(ArchiveStore::drafts(later, home.privateRoot())).open(*id).kind, Case::closed);
    EXPECT_EQ(home.logLines(), std::vector<std::string>{"архив/drafts: объект " + id->string() +
                                                        " не открылся — конверт закрыт ДРУГИМ ключом — этот файл "
                                                        "остался от прежней связки ключей"});
    // Failing to open must not delete anything: the draft could be read again if its earlier key
    // came back.
    EXPECT_TRUE(std::filesystem::exists(home.drafts.store().fileFor(*id)));
}

TEST_F(DraftsTest, AMetaThatCannotBeEncodedStoresNothing) {
    // NaN has no JSON form and the byte FF is not valid UTF-8, so each pair breaks the encoding
    // through a different field.
    for (auto [seconds, language] : {std::pair{std::nan(""), std::string("ru")}, {1.0, std::string("\xFF")}}) {
        home.clearLog();
        EXPECT_EQ(home.drafts.write(ramp(4), seconds, language, false), std::nullopt);
        // Exactly one line: the refusal comes before anything is sealed or stored.
        EXPECT_EQ(home.logLines(), std::vector<std::string>{"черновик: описание не собралось"});
        EXPECT_FALSE(home.drafts.rewrite(Uuid::random(),
                                         {std::chrono::system_clock::now(), seconds, language, false, {}}, ramp(4)));
    }
    EXPECT_TRUE(home.drafts.pending().empty());
}

TEST_F(DraftsTest, ARewrittenDraftKeepsItsAudioAndMovesToTheEnd) {
    auto first = home.drafts.write(ramp(100), 1, "", false);
    auto second = home.drafts.write(ramp(50), 1, "", false);
    ASSERT_TRUE(first && second);
    // Distinct modification times, as drafts written a while apart have.
    testsupport::setModified(home.drafts.store().fileFor(*first), 1000);
    testsupport::setModified(home.drafts.store().fileFor(*second), 2000);
    auto opened = home.drafts.open(*first);
    ASSERT_EQ(opened.kind, Case::draft);
    Drafts::Meta meta = opened.draft->meta;
    meta.tries = 1;
    // Rewriting under the same id replaces the file and so gives it a current modification time,
    // later than the 2000 set on the other draft.
    ASSERT_TRUE(home.drafts.rewrite(*first, meta, opened.draft->samples));

    auto again = home.drafts.open(*first);
    ASSERT_EQ(again.kind, Case::draft);
    EXPECT_EQ(again.draft->samples, ramp(100));
    EXPECT_EQ(again.draft->meta, meta);
    // Pending drafts come oldest file first. Before the rewrite the order by time was first
    // (1000), second (2000); now the rewritten one is last, so a draft that has been tried goes
    // behind the waiting ones.
    auto pending = home.drafts.pending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].id, *second);
    EXPECT_EQ(pending[1].id, *first);
}
