/*
 * Checks the speaker record: how it is built, how its main embedding follows from its history of
 * raw embeddings, how two records merge, and how one is turned into a sendable snapshot or into
 * JSON and back. Adding or removing a history entry recalculates the main embedding, so several
 * tests shape the history first and then compare the result with a mean worked out by hand. A
 * manual clock makes dates predictable; the test of date precision also takes real clock readings,
 * because it needs arbitrary fractions of a second.
 */
#include "Norvox/Diarization/Speaker.hpp"
#include "Norvox/Diarization/SendableSpeaker.hpp"
#include "platform/core/Json.hpp"
#include "platform/dispatch/Clock.hpp"
#include "tests/Norvox/Diarization/Embeddings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace norvox {

using diarizationtest::basis;
using platform::Json;
using platform::Uuid;

namespace {

class SpeakerTest : public ::testing::Test {
protected:
    Speaker make(std::vector<float> embedding, std::optional<std::string> id = std::nullopt) {
        return Speaker(Speaker::Options{.id = std::move(id), .currentEmbedding = std::move(embedding)}, clock);
    }
    // Goes through the constructor, which scales the vector to unit length. Entries that must keep
    // other lengths are decoded from JSON instead.
    RawEmbedding raw(const std::vector<float>& embedding) {
        return RawEmbedding(Uuid::random(), embedding, clock.now());
    }

    platform::dispatch::ManualClock clock;
};

// Allows 1e-6 because scaling and averaging leave rounding errors. The length check comes first
// and returns on failure, so the loop cannot read past the end of the shorter vector.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-6) << "at " << i;
}

} // namespace

TEST_F(SpeakerTest, ConstructorFillsIdentityAndNormalises) {
    const auto speaker = make({3, 4});
    EXPECT_TRUE(Uuid::parse(speaker.id()));
    EXPECT_EQ(speaker.name(), speaker.id());
    EXPECT_EQ(speaker.updateCount(), 1);
    EXPECT_EQ(speaker.duration(), 0);
    EXPECT_TRUE(speaker.rawEmbeddings().empty());
    EXPECT_EQ(speaker.createdAt(), clock.now());
    EXPECT_EQ(speaker.updatedAt(), speaker.createdAt());
    EXPECT_FALSE(speaker.isPermanent());
    // The length of {3, 4} is 5, which gives 3 / 5 and 4 / 5. A zero vector has no length to
    // divide by and stays as it is.
    expectNear(speaker.currentEmbedding(), {0.6f, 0.8f});
    EXPECT_EQ(make({0, 0, 0}).currentEmbedding(), (std::vector<float>{0, 0, 0}));

    // Equal by identifier alone.
    EXPECT_EQ(make(basis(0), "7"), make(basis(1), "7"));
    // Equal objects must have equal hashes, or unordered containers could not find them. Since
    // equality looks at the identifier, the embedding must not enter the hash.
    EXPECT_EQ(std::hash<Speaker>{}(make(basis(0), "7")), std::hash<Speaker>{}(make(basis(1), "7")));
    EXPECT_FALSE(make(basis(0), "7") == make(basis(0), "8"));
}

TEST_F(SpeakerTest, HistoryIgnoresSilenceAndKeepsFiftyEntries) {
    auto speaker = make(basis(0));
    const auto before = speaker.updatedAt();
    // Moves time on, so an updatedAt refreshed by mistake would differ from the saved one.
    clock.advance(1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    speaker.addRawEmbedding(raw({0, 0}));
    speaker.addRawEmbedding(raw({nan, 1}));
    // A decoded entry keeps its values as stored: 0.05² + 0.05² is below the energy floor.
    speaker.addRawEmbedding(RawEmbedding::fromJson(
        Json::parse(R"({"segmentId":"00000000-0000-4000-8000-000000000001","embedding":[0.05,0.05],"timestamp":0})")));
    EXPECT_TRUE(speaker.rawEmbeddings().empty());
    EXPECT_EQ(speaker.updatedAt(), before);
    // A silent update is dropped whole: its 2 s are not credited, and the count and the date stay
    // as they were.
    speaker.updateMainEmbedding(2, {0.05f, 0.05f}, Uuid::random(), 0.5f);
    EXPECT_EQ(speaker.duration(), 0);
    EXPECT_EQ(speaker.updateCount(), 1);
    EXPECT_EQ(speaker.updatedAt(), before);

    std::vector<Uuid> ids;
    // Goes one past the limit of fifty: the 51st entry pushes out the oldest, ids[0], and leaves
    // ids[1] to ids[50] in order.
    for (int i = 0; i < 51; ++i) {
        ids.push_back(Uuid::random());
        speaker.addRawEmbedding(RawEmbedding(ids.back(), basis(i % 2), clock.now()));
    }
    ASSERT_EQ(speaker.rawEmbeddings().size(), 50u);
    EXPECT_EQ(speaker.rawEmbeddings().front().segmentId(), ids[1]);
    EXPECT_EQ(speaker.rawEmbeddings().back().segmentId(), ids[50]);
    EXPECT_GT(speaker.updatedAt(), before);
    EXPECT_EQ(speaker.updateCount(), 1); // adding history is not an update
}

TEST_F(SpeakerTest, MainEmbeddingIsTheMeanOfEntriesOfTheFirstLength) {
    // The starting embedding leaves no trace in the result: once there is history, the main
    // embedding is calculated from the entries alone, so axis 5 must come out as 0.
    auto speaker = make(basis(5));
    speaker.addRawEmbedding(raw(basis(0)));
    speaker.addRawEmbedding(raw(basis(3, 192)));
    speaker.addRawEmbedding(raw(basis(1)));
    auto expected = std::vector<float>(256, 0.0f);
    // The first entry has 256 values, so the 192-value one is left out. The mean of the other two
    // is 0.5 on axes 0 and 1, with length sqrt(0.5), and scaling it to unit length gives 0.7071 on
    // each.
    expected[0] = expected[1] = std::sqrt(0.5f);
    expectNear(speaker.currentEmbedding(), expected);

    // Removing an entry recalculates (now the 192-value entry comes first); an unknown segment
    // changes nothing; removing the last one leaves the embedding as it was.
    const auto first = speaker.rawEmbeddings().front().segmentId();
    EXPECT_FALSE(speaker.removeRawEmbedding(Uuid::random()));
    EXPECT_EQ(speaker.rawEmbeddings().size(), 3u);
    ASSERT_TRUE(speaker.removeRawEmbedding(first));
    // The 256-value entry is still stored but is now the one of a different length. It counts
    // again once the 192-value entry has gone.
    expectNear(speaker.currentEmbedding(), basis(3, 192));
    speaker.removeRawEmbedding(speaker.rawEmbeddings().front().segmentId());
    expectNear(speaker.currentEmbedding(), basis(1));
    speaker.removeRawEmbedding(speaker.rawEmbeddings().front().segmentId());
    EXPECT_TRUE(speaker.rawEmbeddings().empty());
    expectNear(speaker.currentEmbedding(), basis(1));
}

TEST_F(SpeakerTest, UpdateBlendsWithAlphaAsTheOldWeight) {
    auto diagonal = std::vector<float>(256, 0.0f);
    diagonal[0] = diagonal[1] = std::sqrt(0.5f);
    struct Row {
        float alpha;
        std::vector<float> expected;
    };
    // The new entry joins the history before the blend, so the old side is the recalculated mean
    // of axes 0 and 1, not the earlier basis(0). Alpha 1 keeps that diagonal whole, and alpha 0
    // leaves just the new vector. Recalculating after the blend would give the diagonal in both
    // rows.
    for (const auto& [alpha, expected] : {Row{1.0f, diagonal}, Row{0.0f, basis(1)}}) {
        auto speaker = make(basis(0));
        speaker.addRawEmbedding(raw(basis(0)));
        clock.advance(1);
        auto louder = basis(1);
        // Three times unit length. If it were not scaled before averaging, the alpha 1 row would
        // lean towards axis 1 instead of giving equal shares.
        louder[1] = 3;
        speaker.updateMainEmbedding(2.5f, louder, Uuid::random(), alpha);
        expectNear(speaker.currentEmbedding(), expected);
        EXPECT_EQ(speaker.duration(), 2.5f);
        EXPECT_EQ(speaker.updateCount(), 2);
        EXPECT_EQ(speaker.rawEmbeddings().size(), 2u);
        EXPECT_EQ(speaker.updatedAt(), clock.now());
    }
}

TEST_F(SpeakerTest, MergeKeepsTheNewestFiftyOrEverythingReceiverFirst) {
    // Time stamps interleave: the receiver's at even seconds, the other's at odd ones.
    const auto history = [&](int count, int parity) {
        std::vector<RawEmbedding> entries;
        entries.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            entries.emplace_back(Uuid::random(), basis(parity), clock.now() + std::chrono::seconds(2 * i + parity));
        return entries;
    };
    // The two rounds fall on either side of the limit of fifty: 30 + 30 = 60 entries have to be
    // trimmed, while 20 + 20 = 40 fit.
    for (int each : {30, 20}) {
        auto receiver = make(basis(0), "r");
        auto other = make(basis(1), "o");
        receiver.setRawEmbeddings(history(each, 0));
        other.setRawEmbeddings(history(each, 1));
        receiver.setDuration(1.5f);
        other.setDuration(2);
        other.setUpdateCount(4);
        receiver.mergeWith(other, std::nullopt);

        const auto& merged = receiver.rawEmbeddings();
        std::vector<long> seconds;
        seconds.reserve(merged.size());
        for (const auto& entry : merged)
            seconds.push_back(
                std::chrono::duration_cast<std::chrono::seconds>(entry.timestamp() - clock.now()).count());
        std::vector<long> expected;
        if (each == 30) {
            // Over the limit, the entries are sorted newest first, from 59 down to 0. The first
            // fifty end at 10, so the ten oldest, 0 to 9, are lost.
            for (long s = 59; s >= 10; --s)
                expected.push_back(s);
        } else {
            // Under the limit nothing is sorted, although the times interleave: the receiver's 0,
            // 2 up to 38 come first, then the other's 1, 3 up to 39.
            for (int parity : {0, 1})
                for (long i = 0; i < 20; ++i)
                    expected.push_back(2 * i + parity);
        }
        EXPECT_EQ(seconds, expected) << each << " into " << each;
        // No name was given to mergeWith, so the receiver keeps its own. Durations and update
        // counts add up: 1.5 + 2 = 3.5 and 1 + 4 = 5.
        EXPECT_EQ(receiver.name(), "r");
        EXPECT_EQ(receiver.duration(), 3.5f);
        EXPECT_EQ(receiver.updateCount(), 5);
    }
    auto receiver = make(basis(0), "r");
    receiver.mergeWith(make(basis(1)), "Ada");
    EXPECT_EQ(receiver.name(), "Ada");
}

TEST_F(SpeakerTest, SendableSnapshotReadsDecimalIdentifiers) {
    struct Row {
        const char* id;
        std::optional<std::int64_t> number; // none: hash-derived
    };
    // The whole identifier must read as a signed 64-bit decimal with at most one sign in front.
    // 9223372036854775807 is the largest that does; one more overflows and falls back to the hash,
    // as do letters, a lone or doubled sign and a leading space.
    for (auto [id, number] :
         {Row{"42", 42}, Row{"-7", -7}, Row{"+5", 5}, Row{"9223372036854775807", INT64_MAX}, Row{"speaker_a", {}},
          Row{"+", {}}, Row{"", {}}, Row{"+-5", {}}, Row{" 5", {}}, Row{"9223372036854775808", {}}}) {
        auto speaker = make({1, 0}, id);
        speaker.setDuration(3);
        const auto sendable = speaker.toSendable();
        if (number) {
            EXPECT_EQ(sendable.id, *number) << id;
        } else {
            // Hash values differ between standard libraries, so no number is fixed here. What must
            // hold is that the result is not negative and that both ways of making a snapshot
            // agree.
            EXPECT_GE(sendable.id, 0) << id;
            EXPECT_EQ(sendable.id, SendableSpeaker::from(speaker).id) << id;
        }
        EXPECT_EQ(sendable.name, id);
        EXPECT_EQ(sendable.duration, 3);
        EXPECT_EQ(sendable.mainEmbedding, speaker.currentEmbedding());
        EXPECT_EQ(sendable.createdAt, speaker.createdAt());
    }
    EXPECT_EQ(SendableSpeaker::absoluteHash(5), 5);
    // The bits of the hash are read as a signed number, here -5, and its magnitude is the result.
    EXPECT_EQ(SendableSpeaker::absoluteHash(static_cast<std::size_t>(-5)), 5);
    // These bits read as the lowest 64-bit value, -2^63. Its magnitude is one more than the type
    // can hold, so the result stops at the maximum.
    EXPECT_EQ(SendableSpeaker::absoluteHash(std::size_t{1} << 63), INT64_MAX);

    SendableSpeaker unnamed(7, "", 0, {}, clock.now(), clock.now());
    EXPECT_EQ(unnamed.label(), "Speaker #7");
    unnamed.name = "Ada";
    EXPECT_EQ(unnamed.label(), "Ada");
    // Equal by identifier and name, hashed by identifier.
    EXPECT_EQ(unnamed, SendableSpeaker(7, "Ada", 9, {1}, clock.now(), clock.now()));
    EXPECT_FALSE(unnamed == SendableSpeaker(7, "Bo", 0, {}, clock.now(), clock.now()));
}

TEST_F(SpeakerTest, CodingRoundTripsEveryFieldInKeyOrder) {
    auto speaker = make({3, 4}, "12");
    speaker.setName("Ada");
    speaker.setDuration(7.25f);
    speaker.setPermanent(true);
    // Puts the new entry, and with it updatedAt, half a second after createdAt, so exchanged dates
    // would show up after decoding.
    clock.advance(0.5);
    speaker.addRawEmbedding(raw({1, 0}));
    speaker.setUpdateCount(9);

    const auto encoded = speaker.toJson();
    std::vector<std::string> keys;
    // The expected order is not alphabetical, so the JSON type has to keep keys in the order they
    // were inserted.
    for (const auto& item : encoded.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
                                              "updateCount", "rawEmbeddings", "isPermanent"}));
    // Dates count seconds from 2001-01-01 00:00:00 UTC; identifiers are upper-case UUID text.
    EXPECT_EQ(encoded["createdAt"].get<double>(), 1'800'000'000.0 - 978'307'200.0);
    const auto segmentText = encoded["rawEmbeddings"][0]["segmentId"].get<std::string>();
    EXPECT_EQ(segmentText, speaker.rawEmbeddings()[0].segmentId().string());
    EXPECT_EQ(segmentText.find_first_of("abcdef"), std::string::npos);

    // Goes through text and not straight from the JSON object, so the writing and reading of
    // numbers is covered too.
    const auto decoded = Speaker::fromJson(Json::parse(encoded.dump()), clock);
    EXPECT_EQ(decoded.id(), "12");
    EXPECT_EQ(decoded.name(), "Ada");
    EXPECT_EQ(decoded.currentEmbedding(), speaker.currentEmbedding());
    EXPECT_EQ(decoded.duration(), 7.25f);
    EXPECT_EQ(decoded.createdAt(), speaker.createdAt());
    EXPECT_EQ(decoded.updatedAt(), speaker.updatedAt());
    EXPECT_EQ(decoded.updateCount(), 9);
    ASSERT_EQ(decoded.rawEmbeddings().size(), 1u);
    EXPECT_EQ(decoded.rawEmbeddings()[0].segmentId(), speaker.rawEmbeddings()[0].segmentId());
    EXPECT_EQ(decoded.rawEmbeddings()[0].embedding(), speaker.rawEmbeddings()[0].embedding());
    EXPECT_EQ(decoded.rawEmbeddings()[0].timestamp(), speaker.rawEmbeddings()[0].timestamp());
    EXPECT_TRUE(decoded.isPermanent());
}

TEST_F(SpeakerTest, DatesOfAnyPrecisionRoundTripExactly) {
    using namespace std::chrono_literals;
    const auto roundTrip = [](const Speaker& speaker) {
        return Speaker::fromJson(Json::parse(speaker.toJson().dump()), platform::dispatch::Clock::system());
    };
    const auto& system = platform::dispatch::Clock::system();
    // Repeated because each reading has a different fraction of a second, and a loss in the
    // decimal text might show for some values and not for others.
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        Speaker speaker(Speaker::Options{.currentEmbedding = {1, 0}}, system);
        speaker.addRawEmbedding(RawEmbedding(Uuid::random(), {0, 1}, system.now()));
        const auto decoded = roundTrip(speaker);
        EXPECT_EQ(decoded.createdAt(), speaker.createdAt());
        EXPECT_EQ(decoded.updatedAt(), speaker.updatedAt());
        EXPECT_EQ(decoded.rawEmbeddings().at(0).timestamp(), speaker.rawEmbeddings().at(0).timestamp());
    }
    // Nanosecond dates, today's and before 2001, are kept to well within a microsecond.
    for (const auto since1970 : {1'765'951'234'567'891'123ns, -5'000'000'001ns, 978'307'200'000'000'001ns}) {
        SCOPED_TRACE(since1970.count());
        const Speaker::Date given(since1970);
        auto speaker = make({1, 0});
        speaker.setCreatedAt(given);
        // Dates are written as seconds in a double. Around 787 million seconds after 2001,
        // neighbouring doubles are 2^-23 s apart, about 119 ns, so single nanoseconds cannot
        // survive. The setter may round the date for that reason, and because the record then
        // holds the rounded value, the round trip below can demand equality.
        EXPECT_LT(std::chrono::abs(speaker.createdAt() - given), 1us);
        EXPECT_EQ(roundTrip(speaker).createdAt(), speaker.createdAt());
    }
}

TEST_F(SpeakerTest, DecodingRequiresEveryKeyAndStoresValuesAsWritten) {
    // Starts from what the encoder itself writes, so each broken variant below differs from a
    // valid document by one fault.
    auto document = Json::parse(make({3, 4}, "1").toJson().dump());
    auto entry = Json::parse(R"({"segmentId":"00000000-0000-4000-8000-000000000001","embedding":[2,0],"timestamp":1})");
    document["rawEmbeddings"] = Json::array();
    // Sixty copies of one entry exceed the limit of fifty and share a segment identifier: decoding
    // neither trims the history nor removes duplicates.
    for (int i = 0; i < 60; ++i)
        document["rawEmbeddings"].push_back(entry);
    // [3, 4] is neither of unit length nor the mean of the entries, so finding it unchanged shows
    // that decoding does not scale or recalculate.
    document["currentEmbedding"] = Json::array({3, 4});
    const auto decoded = Speaker::fromJson(document, clock);
    EXPECT_EQ(decoded.rawEmbeddings().size(), 60u);
    EXPECT_EQ(decoded.currentEmbedding(), (std::vector<float>{3, 4}));
    EXPECT_EQ(decoded.rawEmbeddings()[0].embedding(), (std::vector<float>{2, 0}));

    struct Row {
        const char* key;
        Json value; // null: the key is removed
    };
    // Besides missing keys and wrong types, the rows hold numbers that do not fit: 1.5 is not
    // whole, 9223372036854775808 is one above the signed 64-bit maximum, 1e39 exceeds the largest
    // float (about 3.4e38), and 1e12 seconds lies some 31,700 years after 2001.
    for (const auto& [key, value] : {Row{"isPermanent", nullptr}, Row{"id", nullptr}, Row{"updateCount", 1.5},
                                     Row{"updateCount", 9223372036854775808u}, Row{"duration", 1e39},
                                     Row{"createdAt", 1e12}, Row{"rawEmbeddings", "none"}, Row{"name", 3}}) {
        // A fresh copy for each row keeps the faults from piling up, which could hide a row that
        // no longer throws by itself.
        auto broken = document;
        if (value.is_null()) {
            broken.erase(key);
        } else {
            broken[key] = value;
        }
        EXPECT_THROW(Speaker::fromJson(broken, clock), nlohmann::json::exception) << key;
    }
    // A malformed UUID raises the same exception family as a missing key, so a caller can handle
    // both in one place.
    auto badSegment = document;
    badSegment["rawEmbeddings"][0]["segmentId"] = "not-a-uuid";
    EXPECT_THROW(Speaker::fromJson(badSegment, clock), nlohmann::json::exception);
    auto nonFinite = make({1, 0});
    // The setter takes infinity, but JSON has no way to write it, and the library would put null
    // in its place. Encoding therefore throws, before a document is made that could not be
    // decoded.
    nonFinite.setCurrentEmbedding({std::numeric_limits<float>::infinity()});
    EXPECT_THROW(nonFinite.toJson(), std::invalid_argument);
}

} // namespace norvox
