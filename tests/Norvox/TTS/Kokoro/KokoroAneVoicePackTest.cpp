/*
 * Checks that a voice pack, 510 rows of 256 floats, is read alike from its JSON and raw binary
 * forms, and that a phoneme count selects the right row. The JSON form numbers its rows from 1,
 * while storage is one flat array starting at row 0. Malformed packs are refused with a message
 * that states the first failing check, so the order of the checks matters to these tests.
 */
#include "Norvox/TTS/Kokoro/KokoroAneVoicePack.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/KokoroFixtures.hpp"
#include "tests/support/TempHome.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

using norvox::KokoroAneError;
using norvox::KokoroAneVoicePack;
using testsupport::failureOf;
namespace fixtures = testsupport::kokoro;

namespace {

// Builds first, first + 1, ... to compare with a slice of a pack whose values equal their indexes.
std::vector<float> valueRange(float first, std::size_t count) {
    std::vector<float> values(count);
    std::iota(values.begin(), values.end(), first);
    return values;
}

} // namespace

TEST(KokoroAneVoicePack, JsonFormNeedsRows1To510OfExactly256Numbers) {
    // Extra members "0" and "511" are ignored.
    auto good = platform::Json::parse(fixtures::voicePackJson({.offset = 0.5f}));
    good["0"] = platform::Json::array({1});
    good["511"] = "ignored";
    const auto pack = KokoroAneVoicePack::loadFromJSON(good.dump());
    EXPECT_TRUE(std::ranges::equal(pack.storage(), fixtures::voicePackValues({.offset = 0.5f})));
    // Numbers beyond the float range become infinities of their sign.
    auto huge = good;
    // The largest finite float is about 3.4e38, so 1e39 does not fit; such a value is kept as
    // infinity and the row is not refused.
    huge["2"][0] = 1e39;
    huge["2"][1] = -1e39;
    const auto hugePack = KokoroAneVoicePack::loadFromJSON(huge.dump());
    const auto clamped = hugePack.storage();
    // Key "2" is the second row, so its values start at 1 * 256 in the flat storage.
    EXPECT_EQ(clamped[256], std::numeric_limits<float>::infinity());
    EXPECT_EQ(clamped[257], -std::numeric_limits<float>::infinity());

    struct Case {
        const char* name;
        std::string json;
        std::string message;
    };
    // Each variant copies the good pack and spoils one row, so the row number in the message can
    // only come from that change.
    auto textRow = good;
    textRow["7"][3] = "1.0";
    auto missingRow = good;
    missingRow.erase("510");
    // A short row, a value of the wrong type and an absent row share one message that differs only
    // in the row number.
    const std::vector<Case> table{
        {"row 510 of 255 numbers", fixtures::voicePackJson({.rowShort = true}),
         "KokoroAne voice pack is invalid: JSON voice pack row 510 missing or not 256 numbers"},
        {"a text value", textRow.dump(),
         "KokoroAne voice pack is invalid: JSON voice pack row 7 missing or not 256 numbers"},
        {"a missing row", missingRow.dump(),
         "KokoroAne voice pack is invalid: JSON voice pack row 510 missing or not 256 numbers"},
        {"an array", "[]", "KokoroAne voice pack is invalid: JSON voice pack is not an object"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf<KokoroAneError>([&] { KokoroAneVoicePack::loadFromJSON(c.json); }), c.message);
    }
    EXPECT_THROW(KokoroAneVoicePack::loadFromJSON("{"), platform::Json::parse_error);
}

TEST(KokoroAneVoicePack, RawFormIsExactly522240LittleEndianBytes) {
    const testsupport::TempHome home;
    const auto& dir = home.path();

    // JSON -> binaryData -> load gives the same storage, and the bytes are the fixture's raw form.
    const auto fromJson = KokoroAneVoicePack::loadFromJSON(fixtures::voicePackJson({.offset = 0.25f}));
    // The size is 510 * 256 * 4 = 522240 bytes, with no header or padding.
    const auto bytes = fromJson.binaryData();
    EXPECT_EQ(bytes, fixtures::voicePackRaw({.offset = 0.25f}));
    platform::files::writeAtomically(dir / "round.bin", bytes);
    EXPECT_TRUE(std::ranges::equal(
        KokoroAneVoicePack::load(platform::files::FileSystem::standard(), dir / "round.bin").storage(),
        fromJson.storage()));

    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        std::string message;
    };
    // One byte more leaves a remainder of 1 when divided by 4, so the byte check fails before
    // elements are counted.
    auto oneLonger = fixtures::voicePackRaw();
    oneLonger.push_back(std::byte{0});
    // One float less is 522236 bytes, still a multiple of 4, so the element count reports 130559.
    // An empty file passes the byte check in the same way and fails with 0 elements.
    const std::vector<Case> table{
        {"one byte more", oneLonger,
         "KokoroAne voice pack is invalid: file size 522241 is not a multiple of sizeof(Float)=4"},
        {"one value less", fixtures::voicePackRaw({.rowShort = true}),
         "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130559"},
        {"empty", {}, "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 0"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        platform::files::writeAtomically(dir / "bad.bin", c.bytes);
        EXPECT_EQ(failureOf<KokoroAneError>(
                      [&] { KokoroAneVoicePack::load(platform::files::FileSystem::standard(), dir / "bad.bin"); }),
                  c.message);
    }
    const auto missing = testsupport::thrown<KokoroAneError>(
        [&] { KokoroAneVoicePack::load(platform::files::FileSystem::standard(), dir / "none.bin"); });
    ASSERT_TRUE(missing);
    // A missing file has its own error case, distinct from a pack that exists but is invalid.
    EXPECT_EQ(missing->errorCase(), KokoroAneError::Case::voicePackMissing);
}

TEST(KokoroAneVoicePack, SliceTakesRowCountMinusOneClampedAndSplitsItsHalves) {
    // Value i of this pack is i, so the first value of row r is r * 256.
    const KokoroAneVoicePack pack(fixtures::voicePackValues());
    struct Case {
        std::size_t phonemeCount;
        std::size_t row;
    };
    // The row is the count minus one, held within 0 to 509. A count of 0 must not wrap around in
    // unsigned arithmetic, and 600 takes the last row.
    for (const auto& c : std::vector<Case>{{0, 0}, {1, 0}, {3, 2}, {510, 509}, {600, 509}}) {
        SCOPED_TRACE(c.phonemeCount);
        const auto style = pack.slice(c.phonemeCount);
        const auto first = static_cast<float>(c.row * 256);
        // The first 128 values of the row are the timbre half and the next 128 the other; row 2
        // starts at 512, so its second half starts at 640.
        EXPECT_EQ(style.styleTimbre, valueRange(first, 128));
        EXPECT_EQ(style.styleS, valueRange(first + 128, 128));
    }
    EXPECT_EQ(pack.slice(3).styleS.front(), 640.0f); // values 640 ... 767
    // The constructor checks the element count itself, so a pack built directly from values obeys
    // the same size rule as a loaded one.
    EXPECT_EQ(failureOf<KokoroAneError>([] { KokoroAneVoicePack(std::vector<float>(10)); }),
              "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 10");
}
