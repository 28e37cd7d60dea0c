/*
 * Drives a speaker manager through enrolment, matching, bulk loading, merging, removal and
 * statistics, and checks both the stored records and the log lines that explain refusals. The
 * fixture gives each test a fresh manager, a manual clock and a log capture, so numbering starts
 * at 1 and time moves when a test advances it. Steps within a test often build on records left by
 * earlier ones, so their order matters. Distances are easy to predict because the voices are unit
 * vectors on separate axes (distance 1) or at a chosen cosine (distance 1 minus the cosine).
 */
#include "Norvox/Diarization/SpeakerManager.hpp"
#include "Norvox/Diarization/SpeakerUtilities.hpp"
#include "platform/dispatch/Clock.hpp"
#include "tests/Norvox/Diarization/Embeddings.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace norvox {

using diarizationtest::atCosine;
using diarizationtest::basis;
using Mode = SpeakerInitializationMode;

namespace {

class SpeakerManagerTest : public ::testing::Test {
protected:
    SpeakerManager manager{SpeakerManager::Options{}, clock};

    // Passes no name, so the record takes its identifier as its name; the overwrite check relies
    // on that.
    Speaker known(const std::string& id, std::vector<float> embedding, bool permanent = false) {
        return Speaker(Speaker::Options{.id = id, .currentEmbedding = std::move(embedding), .isPermanent = permanent},
                       clock);
    }
    // The identifier the next new voice gets (a direction no stored speaker is near).
    std::string nextNewId() { return manager.assignSpeaker(basis(200 + fresh_++), 5)->id(); }

    platform::dispatch::ManualClock clock;
    testsupport::LogCapture log;

private:
    // Moves each call of nextNewId to a new axis: 200, 201 and so on. Such voices are at distance
    // 1 from one another, beyond the 0.84 threshold, so a call enrols a speaker instead of
    // recognising the previous one. That speaker stays stored, which later checks of speakerIds
    // must allow for.
    std::size_t fresh_ = 0;
};

} // namespace

// Follows one voice through the outcomes set by the two thresholds: nothing stored (enrol),
// distance 0, below 0.56 (refine), and distance 0.7, between 0.56 and 0.84 (recognise without
// refining).
TEST_F(SpeakerManagerTest, EnrolsThenRecognisesAndRefines) {
    EXPECT_EQ(manager.speakerThreshold, 0.84f);
    EXPECT_EQ(manager.embeddingThreshold, 0.56f);
    const auto first = manager.assignSpeaker(basis(0), 2.0f);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id(), "1");
    EXPECT_EQ(first->name(), "Speaker 1");
    EXPECT_EQ(first->duration(), 2.0f);
    EXPECT_EQ(first->rawEmbeddings().size(), 1u);
    // With nothing stored there is no closest speaker, so the distance is reported as infinity.
    EXPECT_TRUE(log.contains("Created new speaker 1 (distance to closest: inf)"));

    clock.advance(1);
    const auto again = manager.assignSpeaker(basis(0), 3.0f);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id(), "1");
    EXPECT_EQ(manager.findSpeaker(basis(0)).distance, 0);
    EXPECT_EQ(again->updateCount(), 2);
    EXPECT_EQ(again->rawEmbeddings().size(), 2u);
    // Durations add up, 2.0 + 3.0 = 5.0, and 1.5 more below gives 6.5. These values are exact in
    // binary, so plain equality works.
    EXPECT_EQ(again->duration(), 5.0f);
    EXPECT_EQ(again->updatedAt(), clock.now());
    EXPECT_EQ(manager.speakerCount(), 1u);

    // At or above the embedding threshold a match only adds its speech.
    clock.advance(1);
    const auto loose = manager.assignSpeaker(atCosine(0.3f), 1.5f); // distance 0.7
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->id(), "1");
    EXPECT_EQ(loose->updateCount(), 2);
    EXPECT_EQ(loose->rawEmbeddings().size(), 2u);
    EXPECT_EQ(loose->duration(), 6.5f);
    EXPECT_EQ(loose->updatedAt(), clock.now());
    EXPECT_EQ(loose->currentEmbedding(), again->currentEmbedding());
}

TEST_F(SpeakerManagerTest, RefusesWrongSizesAndShortUnknownSpeech) {
    EXPECT_FALSE(manager.assignSpeaker(basis(0, 255), 5));
    EXPECT_TRUE(log.contains("Invalid embedding size: 255"));
    // Half a second is too short to enrol an unknown voice, while exactly 1.0 s is accepted below.
    // The refused calls leave nothing stored.
    EXPECT_FALSE(manager.assignSpeaker(basis(0), 0.5f));
    EXPECT_TRUE(log.contains("Audio segment too short (0.5s) to create new speaker"));
    EXPECT_EQ(manager.speakerCount(), 0u);
    EXPECT_TRUE(manager.assignSpeaker(basis(0), 1.0f));
    EXPECT_EQ(manager.speakerCount(), 1u);
}

TEST_F(SpeakerManagerTest, ThresholdIsStrictForAssignmentAndInclusiveForSearch) {
    manager.assignSpeaker(basis(0), 2);
    // An orthogonal voice is at distance 1 exactly.
    EXPECT_FALSE(manager.assignSpeaker(basis(1), 0.5f, 1, 1.0f));
    // The 0.5 s length tells the two outcomes apart: had distance 1.0 counted as a match, speaker
    // 1 would have come back. Instead the voice is unknown and too short to enrol.
    EXPECT_EQ(manager.speakerCount(), 1u);
    const auto match = manager.findSpeaker(basis(1), 1.0f);
    EXPECT_EQ(match.id, "1");
    EXPECT_EQ(match.distance, 1.0f);
    // Distance 1 is no match under the default threshold of 0.84, and the result then carries
    // infinity, not the distance to the nearest speaker.
    EXPECT_FALSE(manager.findSpeaker(basis(1)).id);
    EXPECT_EQ(manager.findSpeaker(basis(1)).distance, std::numeric_limits<float>::infinity());

    manager.assignSpeaker(basis(1), 2);
    manager.assignSpeaker(basis(2), 2);
    // Speaker 1 is at 1 - 0.8 = 0.2 and comes first. Speaker 3 is orthogonal to the query, so it
    // sits exactly on the limit and is still listed.
    const auto matches = manager.findMatchingSpeakers(atCosine(0.8f), 1.0f);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].id, "1");
    EXPECT_EQ(matches[1].id, "2");
    EXPECT_EQ(matches[2], (SpeakerManager::SpeakerDistance{"3", 1.0f}));
}

TEST_F(SpeakerManagerTest, KnownSpeakersSetTheCounter) {
    // The 128-value embedding is refused while the rest of the batch loads. The next identifier is
    // one above the highest numeric one, 3 + 1 = 4; "x" is not a number and does not affect it.
    manager.initializeKnownSpeakers({known("3", basis(0)), known("x", basis(1)), known("bad", basis(2, 128))},
                                    Mode::merge, true);
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"3", "x"}));
    EXPECT_TRUE(log.contains("Skipping speaker bad - invalid embedding size: 128"));
    EXPECT_TRUE(log.contains("Initialized with 2 known speakers, next ID will be: 4"));
    EXPECT_EQ(nextNewId(), "4");

    // skip keeps the stored record; merge folds the newcomer in under its name; overwrite replaces.
    manager.initializeKnownSpeakers({known("3", basis(5))}, Mode::skip, true);
    EXPECT_EQ(manager.getSpeaker("3")->currentEmbedding(), basis(0));
    EXPECT_TRUE(log.contains("Speaker 3 is already initialized. Skipping new speaker."));
    auto named = known("3", basis(0));
    named.setName("Ada");
    named.setRawEmbeddings({RawEmbedding(platform::Uuid::random(), basis(0), clock.now())});
    manager.initializeKnownSpeakers({named}, Mode::merge, true);
    EXPECT_EQ(manager.getSpeaker("3")->name(), "Ada");
    // Merging adds the update counts, 1 + 1 = 2.
    EXPECT_EQ(manager.getSpeaker("3")->updateCount(), 2);
    manager.initializeKnownSpeakers({known("3", basis(7))}, Mode::overwrite, true);
    EXPECT_EQ(manager.getSpeaker("3")->currentEmbedding(), basis(7));
    // Overwriting keeps nothing of the old name, so "Ada" is gone and the identifier serves again.
    EXPECT_EQ(manager.getSpeaker("3")->name(), "3");

    // A permanent record survives overwrite and merge while it is preserved.
    manager.makeSpeakerPermanent("3");
    manager.initializeKnownSpeakers({known("3", basis(8))}, Mode::overwrite, true);
    manager.initializeKnownSpeakers({known("3", basis(8))}, Mode::merge, true);
    EXPECT_EQ(manager.getSpeaker("3")->currentEmbedding(), basis(7));
    EXPECT_TRUE(log.contains("Failed to overwrite Speaker 3 because it is permanent. Skipping"));
    EXPECT_TRUE(
        log.contains("Failed to merge Speaker 3 into Speaker 3 because the existing speaker is permanent. Skipping"));
    // With preservation off, reset drops even the permanent record before loading the new one.
    // Speaker 4, enrolled by nextNewId above, goes as well.
    manager.initializeKnownSpeakers({known("3", basis(8))}, Mode::reset, false);
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"3"}));
    EXPECT_EQ(manager.getSpeaker("3")->currentEmbedding(), basis(8));
}

TEST_F(SpeakerManagerTest, ResetKeepsPermanentSpeakersAndCountsPastThem) {
    manager.initializeKnownSpeakers({known("2", basis(0), true), known("5", basis(1), true), known("9", basis(2))},
                                    Mode::merge, true);
    manager.reset(true);
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"2", "5"}));
    EXPECT_EQ(manager.permanentSpeakerIds(), (std::vector<std::string>{"2", "5"}));
    // Speaker 9 went with the reset, so numbering resumes after the highest identifier kept: 5 + 1
    // = 6, not 10.
    EXPECT_EQ(nextNewId(), "6");
    // Once the flags are cleared, the same reset(true) has nobody to spare, and with an empty
    // store numbering starts at 1 again.
    manager.resetPermanentFlags();
    manager.reset(true);
    EXPECT_EQ(manager.speakerCount(), 0u);
    EXPECT_EQ(nextNewId(), "1");
    manager.reset(false);
    EXPECT_EQ(manager.speakerCount(), 0u);
    EXPECT_EQ(log.messagesContaining("Speaker database reset").size(), 3u);
}

TEST_F(SpeakerManagerTest, NewSpeakersNeverTakeAnIdentifierInUse) {
    manager.initializeKnownSpeakers({known("7", basis(0))}, Mode::merge, true);
    // Taken as a copy, so it can be compared with the record as it stands after the enrolments.
    const auto seven = *manager.getSpeaker("7");
    manager.initializeKnownSpeakers({known("1", basis(1))}, Mode::merge, true); // the counter goes back to 2
    std::vector<std::string> ids;
    ids.reserve(6);
    for (int i = 0; i < 6; ++i)
        ids.push_back(nextNewId());
    // Starting at 2, the counter reaches 7 after 6 and steps over it to 8. Handing out 7 would put
    // a new voice on an existing speaker, which the unchanged embedding and update count below
    // rule out.
    EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "4", "5", "6", "8"}));
    const auto stillSeven = *manager.getSpeaker("7");
    EXPECT_EQ(stillSeven.currentEmbedding(), seven.currentEmbedding());
    EXPECT_EQ(stillSeven.updateCount(), 1);

    // The same after a reset that kept a permanent speaker above the counter.
    manager.makeSpeakerPermanent("8");
    // The reset spares 8 and drops the others. Loading 1 then puts the counter at 2, below the
    // kept speaker, and numbering goes on from there.
    manager.initializeKnownSpeakers({known("1", basis(1))}, Mode::reset, true);
    EXPECT_EQ(nextNewId(), "2");
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"1", "2", "8"}));
}

TEST_F(SpeakerManagerTest, PermanenceMergesAndRemovals) {
    manager.upsertSpeaker(known("a", basis(0)));
    // Its distance to "a" is 1 - 0.9 = 0.1, close enough for the default merge threshold.
    manager.upsertSpeaker(known("b", atCosine(0.9f)));
    manager.makeSpeakerPermanent("b");
    // A pair names the speaker to be folded in first and the one that stays second. The permanent
    // speaker takes second place, so moving the flag from "b" to "a" turns the pair round.
    EXPECT_EQ(manager.findMergeablePairs(std::nullopt, true), (std::vector<SpeakerManager::MergePair>{{"a", "b"}}));
    manager.revokePermanence("b");
    manager.makeSpeakerPermanent("a");
    EXPECT_EQ(manager.findMergeablePairs(std::nullopt, true), (std::vector<SpeakerManager::MergePair>{{"b", "a"}}));
    manager.makeSpeakerPermanent("b");
    EXPECT_TRUE(manager.findMergeablePairs(std::nullopt, true).empty());
    EXPECT_TRUE(log.contains("findMergeablePairs: Skipping a and b as both are permanent"));
    // Passing false no longer excludes pairs of permanent speakers, but 0.1 is above the 0.05
    // limit, so distance alone empties the result.
    EXPECT_EQ(manager.findMergeablePairs(0.05f, false).size(), 0u);
    manager.makeSpeakerPermanent("zz");
    EXPECT_TRUE(log.contains("Failed to mark speaker zz as permanent (speaker not found)."));

    // Both speakers are permanent by now. With true the merge is refused and "a" stays; with false
    // it goes through, removing "a" and giving "b" the new name and 1 + 1 = 2 updates.
    manager.mergeSpeaker("a", "b", "Ada", true);
    EXPECT_TRUE(manager.hasSpeaker("a"));
    manager.mergeSpeaker("a", "b", "Ada", false);
    EXPECT_FALSE(manager.hasSpeaker("a"));
    EXPECT_EQ(manager.getSpeaker("b")->name(), "Ada");
    EXPECT_EQ(manager.getSpeaker("b")->updateCount(), 2);

    manager.removeSpeaker("b", true);
    EXPECT_TRUE(log.contains("Failed to remove speaker: b (Speaker is permanent)"));
    manager.removeSpeaker("nobody", false);
    EXPECT_TRUE(log.contains("Failed to remove speaker: nobody (Speaker not found)"));

    manager.upsertSpeaker(known("c", basis(3)));
    clock.advance(1);
    manager.upsertSpeaker(known("d", basis(4)));
    // "c" was last updated a second ago and goes. "d" was updated at this very moment, so it
    // stays, and "b" is as old as "c" but permanent.
    manager.removeSpeakersInactiveFor(0, true); // removes what was updated before now
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"b", "d"}));
    EXPECT_TRUE(log.contains("Removing speaker c due to inactivity"));
    // By default permanent speakers are kept even when the predicate picks them; the false
    // argument further down lifts that.
    manager.removeSpeakers([](const Speaker&) { return true; });
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(log.contains("Removing speaker d based on predicate"));
    manager.removeSpeakers([](const Speaker&) { return true; }, false);
    EXPECT_EQ(manager.speakerCount(), 0u);
}

TEST_F(SpeakerManagerTest, UpsertAndSegmentMoves) {
    manager.assignSpeaker(basis(0), 2);
    manager.assignSpeaker(basis(1), 2);
    // Upsert takes a two-value embedding, which assignSpeaker would refuse. A new record is scaled
    // to unit length, 3 / 5 = 0.6.
    manager.upsertSpeaker(SpeakerManager::SpeakerFields{.id = "abc", .currentEmbedding = {3, 4}});
    EXPECT_EQ(manager.getSpeaker("abc")->name(), "abc");
    EXPECT_NEAR(manager.getSpeaker("abc")->currentEmbedding()[0], 0.6f, 1e-6);
    // "abc" is not a number, so numbering goes on after 2. Inserting "10" below moves the counter
    // up, and the next identifier is 11.
    EXPECT_EQ(nextNewId(), "3");
    manager.upsertSpeaker(SpeakerManager::SpeakerFields{.id = "10", .currentEmbedding = basis(9), .updateCount = 7});
    EXPECT_EQ(manager.getSpeaker("10")->updateCount(), 7);
    EXPECT_TRUE(log.contains("Inserted new speaker: 10"));
    EXPECT_EQ(nextNewId(), "11");

    // An update stores the values as given, keeps createdAt and never clears permanence.
    const auto created = manager.getSpeaker("abc")->createdAt();
    manager.makeSpeakerPermanent("abc");
    clock.advance(5);
    manager.upsertSpeaker(SpeakerManager::SpeakerFields{.id = "abc", .currentEmbedding = {3, 4}, .duration = 9});
    const auto updated = *manager.getSpeaker("abc");
    EXPECT_EQ(updated.currentEmbedding(), (std::vector<float>{3, 4}));
    EXPECT_EQ(updated.duration(), 9);
    EXPECT_EQ(updated.name(), "abc");
    EXPECT_EQ(updated.createdAt(), created);
    EXPECT_EQ(updated.updatedAt(), clock.now());
    EXPECT_TRUE(updated.isPermanent());

    const auto segment = manager.getSpeaker("1")->rawEmbeddings()[0].segmentId();
    EXPECT_FALSE(manager.reassignSegment(segment, "1", "nobody"));
    EXPECT_TRUE(log.contains("One or both speakers not found: from=1, to=nobody"));
    // Both speakers exist, but the segment belongs to 1, so there is nothing to take from 2.
    EXPECT_FALSE(manager.reassignSegment(segment, "2", "1"));
    EXPECT_TRUE(manager.reassignSegment(segment, "1", "2"));
    EXPECT_TRUE(manager.getSpeaker("1")->rawEmbeddings().empty());
    ASSERT_EQ(manager.getSpeaker("2")->rawEmbeddings().size(), 2u);
    // The moved entry keeps its segment identifier and goes behind the one speaker 2 got on
    // enrolment.
    EXPECT_EQ(manager.getSpeaker("2")->rawEmbeddings()[1].segmentId(), segment);
}

TEST_F(SpeakerManagerTest, GlobalStatistics) {
    const auto stats = manager.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 0);
    manager.upsertSpeaker(
        SpeakerManager::SpeakerFields{.id = "1", .currentEmbedding = basis(0), .duration = 1.25f, .updateCount = 30});
    manager.upsertSpeaker(
        SpeakerManager::SpeakerFields{.id = "2",
                                      .currentEmbedding = basis(1),
                                      .duration = 2,
                                      .rawEmbeddings = {RawEmbedding(platform::Uuid::random(), basis(1), clock.now())},
                                      .updateCount = 5});
    const auto two = manager.getGlobalSpeakerStats();
    EXPECT_EQ(two.totalSpeakers, 2);
    EXPECT_EQ(two.totalDuration, 3.25f);
    EXPECT_EQ(two.averageConfidence, 1.0f);
    EXPECT_EQ(two.speakersWithHistory, 1);
    // The total of 3.25 is exact in binary and halfway between 3.2 and 3.3, so it prints with the
    // even digit, 3.2. The log shows a confidence of 1.75, a tenth of the mean update count (30 +
    // 5) / 2 = 17.5, while the returned field stops at 1.0.
    EXPECT_TRUE(log.contains("Global stats - Speakers: 2, Duration: 3.2s, Avg confidence: 1.75, With history: 1"));
}

} // namespace norvox
