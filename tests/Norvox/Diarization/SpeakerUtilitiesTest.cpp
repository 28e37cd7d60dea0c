/*
 * Checks the vector arithmetic and decision rules used to tell speakers apart, then the rules that
 * settle how many speakers to look for. Most inputs are tiny vectors whose results can be worked
 * out by hand. The history functions hand back a new list instead of changing the one passed in,
 * so a test that adds repeatedly carries the result forward itself. Refusals appear as an empty
 * result, a failed outcome or an infinite distance, and a LogCapture created before the call
 * collects the message that explains them. Timestamps come from a ManualClock, which keeps them
 * repeatable.
 */
#include "Norvox/Diarization/SpeakerUtilities.hpp"
#include "Norvox/Diarization/SpeakerCountConstraints.hpp"
#include "platform/dispatch/Clock.hpp"
#include "tests/Norvox/Diarization/Embeddings.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvox {

using diarizationtest::basis;
using platform::Uuid;
using Utilities = SpeakerUtilities;

namespace {

const float infinity = std::numeric_limits<float>::infinity();
const float nanValue = std::numeric_limits<float>::quiet_NaN();

// Entries are in time order, one second apart from the clock's current time, so the last is the
// newest. The directions cycle through three basis vectors with no opposites among them, so the
// mean of a non-empty history cannot cancel to zero. Tests tell entries apart by their random
// segment ids, since the vectors repeat.
std::vector<RawEmbedding> history(int count, platform::dispatch::ManualClock& clock) {
    std::vector<RawEmbedding> entries;
    entries.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        entries.emplace_back(Uuid::random(), basis(i % 3), clock.now() + std::chrono::seconds(i));
    return entries;
}

} // namespace

TEST(SpeakerUtilities, CosineDistanceOnBothPaths) {
    struct Row {
        std::vector<float> a, b;
        float distance;
    };
    // Unit vectors take the fast path, the others divide by the norms.
    for (const auto& [a, b, distance] : {
             Row{basis(0, 3), basis(0, 3), 0},
             Row{basis(0, 3), {-1, 0, 0}, 2},
             Row{basis(0, 3), basis(2, 3), 1},
             Row{{3, 4}, {3, 4}, 0},
             Row{{3, 4}, {-3, -4}, 2},
             Row{{3, 4}, {-8, 6}, 1},
             Row{{2, 0}, {1, 1}, 1 - std::sqrt(0.5f)},
         }) {
        // {3, 4} and {-8, 6} have a dot product of -24 + 24 = 0, hence distance 1. In the last row
        // the dot product is 2 and the norms are 2 and sqrt(2), so the cosine is 0.7071 and the
        // distance 0.2929.
        EXPECT_NEAR(Utilities::cosineDistance(a, b), distance, 1e-6);
    }
    testsupport::LogCapture log;
    // Vectors that cannot be compared give infinity, which loses any search for the smallest
    // distance. Two empty vectors have equal lengths but are refused as well.
    EXPECT_EQ(Utilities::cosineDistance({1, 2, 3}, {1, 2}), infinity);
    EXPECT_TRUE(log.contains("Invalid embeddings: a.count=3, b.count=2"));
    EXPECT_EQ(Utilities::cosineDistance({}, {}), infinity);
    EXPECT_TRUE(log.contains("Invalid embeddings: a.count=0, b.count=0"));
    EXPECT_EQ(Utilities::cosineDistance({0, 0}, {1, 0}), infinity);
    // A NaN component makes the norm NaN, and this is reported in the same way as a zero vector,
    // which is why two messages are expected below.
    EXPECT_EQ(Utilities::cosineDistance({1, 0}, {nanValue, 0}), infinity);
    EXPECT_EQ(log.messagesContaining("Zero magnitude embedding detected").size(), 2u);
    // An infinite component gets past the magnitude check, and infinity divided by infinity is
    // NaN. Callers therefore have to cope with a NaN distance as well as an infinite one.
    EXPECT_TRUE(std::isnan(Utilities::cosineDistance({infinity, 1}, {1, 1})));
}

TEST(SpeakerUtilities, EmbeddingValidation) {
    testsupport::LogCapture log;
    struct Row {
        std::vector<float> embedding;
        bool valid;
        const char* message;
    };
    // The expected messages show the order of the checks: empty first, then magnitude, then
    // finiteness. A NaN magnitude already fails the second check, whereas an infinite one exceeds
    // the minimum and is caught only by the third.
    for (const auto& [embedding, valid, message] : {
             Row{{0.2f}, true, ""},
             Row{{0.1f}, false, "Low magnitude embedding: 0.1"}, // equal to the minimum
             Row{{}, false, "Empty embedding"},
             Row{{nanValue, 1}, false, "Low magnitude embedding: "},
             Row{{infinity, 1}, false, "Embedding contains NaN or Inf"},
         }) {
        // Without clearing, the message of an earlier row could satisfy a later one, as two rows
        // expect the same "Low magnitude" prefix.
        log.clear();
        EXPECT_EQ(Utilities::validateEmbedding(embedding, 0.1f), valid) << message;
        if (!valid) {
            EXPECT_TRUE(log.contains(message)) << message;
        }
    }
}

// Assigning and updating are separate answers: a segment may be good enough to name a speaker yet
// too short or too distant to change that speaker's embedding.
TEST(SpeakerUtilities, AssignmentDecisionsOfTheMacOSPreset) {
    const auto& preset = Utilities::AssignmentConfig::macOS();
    EXPECT_EQ(preset, Utilities::AssignmentConfig::current());
    EXPECT_EQ(Utilities::AssignmentConfig::iOS().maxDistanceForAssignment, 0.55f);
    struct Row {
        float distance, duration;
        bool assign, update;
        const char* reason;
    };
    // At distance 0.1 even half a second is enough to assign, while at 0.5 the same duration is
    // refused. NaN fails every comparison, so the last row falls through to the final reason,
    // "Duration too short", although five seconds is plenty.
    for (auto [distance, duration, assign, update, reason] : {
             Row{0.1f, 0.5f, true, false, "Very high confidence match"},
             Row{0.1f, 4.0f, true, true, "Very high confidence match"},
             Row{0.5f, 2.0f, true, false, "Sufficient confidence and duration"},
             Row{0.4f, 5.0f, true, true, "Sufficient confidence and duration"},
             Row{0.5f, 0.5f, false, false, "Duration too short"},
             Row{0.65f, 5.0f, false, false, "Distance too far"},
             Row{nanValue, 5.0f, false, false, "Duration too short"},
         }) {
        const auto decision = Utilities::shouldAssignSpeaker(distance, duration, preset);
        EXPECT_EQ(decision.shouldAssign, assign) << distance << "/" << duration;
        EXPECT_EQ(decision.shouldUpdate, update) << distance << "/" << duration;
        EXPECT_EQ(decision.reason, reason) << distance << "/" << duration;
        // Confidence is 1 - distance even when the assignment is refused, so 0.65 still gives
        // 0.35. NaN is left out because it does not compare equal to itself.
        if (!std::isnan(distance)) {
            EXPECT_FLOAT_EQ(decision.confidence, 1 - distance);
        }
    }
}

TEST(SpeakerUtilities, ClosestSpeakerAndCreation) {
    platform::dispatch::ManualClock clock;
    const auto speaker = [&](const char* id, std::vector<float> embedding) {
        return Speaker(Speaker::Options{.id = id, .currentEmbedding = std::move(embedding)}, clock);
    };
    // "far" comes first so that the search has to replace its first candidate, and "a" and "b"
    // share one embedding to force a tie. "silent" has zero magnitude, so its distance is infinite
    // and it cannot win.
    const std::vector<Speaker> candidates{speaker("far", basis(1)), speaker("a", basis(0)), speaker("b", basis(0)),
                                          speaker("silent", std::vector<float>(256, 0.0f))};
    const auto closest = Utilities::findClosestSpeaker(basis(0), candidates);
    ASSERT_TRUE(closest.speaker);
    EXPECT_EQ(closest.speaker->id(), "a"); // ties keep the earlier candidate
    EXPECT_EQ(closest.distance, 0);
    const auto none = Utilities::findClosestSpeaker(basis(0), {});
    EXPECT_FALSE(none.speaker);
    // With no candidates the distance stays infinite, so a caller that compares it with a
    // threshold finds no match.
    EXPECT_EQ(none.distance, infinity);

    testsupport::LogCapture log;
    const auto& preset = Utilities::AssignmentConfig::macOS();
    // Duration is judged first and its minimum is inclusive: 3.9 is refused here, while exactly 4
    // passes in the next call and leaves the embedding as the reason for refusal.
    const auto tooShort = Utilities::validateSpeakerCreation("3", std::nullopt, 3.9f, {3, 4}, preset, clock);
    EXPECT_FALSE(tooShort.isSuccess());
    EXPECT_EQ(tooShort.reason(), "Duration 3.9 < minimum 4.0");
    EXPECT_EQ(Utilities::validateSpeakerCreation("3", std::nullopt, 4, {0.01f}, preset, clock).reason(),
              "Invalid embedding: failed quality checks");
    const auto created = Utilities::validateSpeakerCreation("3", std::nullopt, 4, {3, 4}, preset, clock);
    ASSERT_TRUE(created.isSuccess());
    // Without a given name, one is made from the id.
    EXPECT_EQ(created.params().name, "Speaker 3");
    // The embedding is stored at unit length: {3, 4} has norm 5, so its first component becomes 3
    // / 5 = 0.6.
    EXPECT_NEAR(created.params().embedding[0], 0.6f, 1e-6);
    EXPECT_EQ(created.params().createdAt, clock.now());

    // createSpeaker applies the same rules as validateSpeakerCreation, but returns nothing on
    // refusal and puts the reason in the log.
    EXPECT_FALSE(Utilities::createSpeaker("4", "Bo", 1, {3, 4}, preset, clock));
    EXPECT_TRUE(log.contains("Failed to create speaker: Duration 1.0 < minimum 4.0"));
    const auto made = Utilities::createSpeaker("4", "Bo", 5, {3, 4}, preset, clock);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name(), "Bo");
    EXPECT_EQ(made->duration(), 5);
    // Creation counts as the first update, yet the raw history starts empty: the initial embedding
    // becomes the main one only.
    EXPECT_EQ(made->updateCount(), 1);
    EXPECT_TRUE(made->rawEmbeddings().empty());
    EXPECT_FALSE(made->isPermanent());
}

TEST(SpeakerUtilities, Averages) {
    // Both inputs are scaled to unit length before blending, so their lengths 2 and 5 carry no
    // weight. Alpha is the share of the current embedding: the blend is (0.75, 0.25), and dividing
    // by its norm 0.7906 gives about (0.949, 0.316).
    const auto blended = Utilities::updateEmbedding({2, 0}, {0, 5}, 0.75f);
    ASSERT_TRUE(blended);
    EXPECT_NEAR((*blended)[0], 0.75f / std::hypot(0.75f, 0.25f), 1e-6);
    EXPECT_NEAR((*blended)[1], 0.25f / std::hypot(0.75f, 0.25f), 1e-6);
    testsupport::LogCapture log;
    // Three separate reasons lead to the same message: different lengths, empty vectors, and a new
    // embedding whose magnitude is too low.
    EXPECT_FALSE(Utilities::updateEmbedding({1, 0}, {0, 1, 0}, 0.5f));
    EXPECT_FALSE(Utilities::updateEmbedding({}, {}, 0.5f));
    EXPECT_FALSE(Utilities::updateEmbedding({1, 0}, {0, 0.01f}, 0.5f));
    EXPECT_EQ(log.messagesContaining("Invalid embeddings for update").size(), 3u);

    // Vectors of another length than the first are skipped; the inputs are not normalised first.
    const auto mean = Utilities::averageEmbeddings({{4, 0}, {1, 1, 1}, {0, 2}});
    ASSERT_TRUE(mean);
    // {4, 0} and {0, 2} average to (2, 1), which is then divided by sqrt(5). Had each been
    // normalised first, both components would come out as 0.707.
    EXPECT_NEAR((*mean)[0], 2 / std::sqrt(5.0f), 1e-6);
    EXPECT_NEAR((*mean)[1], 1 / std::sqrt(5.0f), 1e-6);
    EXPECT_FALSE(Utilities::averageEmbeddings({}));
    // The first vector fixes the expected length, so an empty one at the front yields no result
    // even though a usable one follows.
    EXPECT_FALSE(Utilities::averageEmbeddings({{}, {1}}));
}

TEST(SpeakerUtilities, RawEmbeddingHistory) {
    platform::dispatch::ManualClock clock;
    std::vector<RawEmbedding> list;
    std::vector<bool> recalculate;
    // Each result is fed back in as the next input, because the call returns the extended list in
    // `updated`.
    for (int i = 0; i < 3; ++i) {
        auto added = Utilities::addRawEmbedding(list, Uuid::random(), {2, 0}, clock.now(), 50);
        ASSERT_TRUE(added);
        list = added->updated;
        recalculate.push_back(added->shouldRecalculate);
    }
    // The third entry is the first to ask for a new main embedding.
    EXPECT_EQ(recalculate, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(list[0].embedding(), (std::vector<float>{1, 0}));

    const auto full = history(50, clock);
    const auto added = Utilities::addRawEmbedding(full, Uuid::random(), {0, 0, 3}, clock.now(), 50);
    ASSERT_TRUE(added);
    ASSERT_EQ(added->updated.size(), 50u);
    // At capacity the front entry gives way to the new one, so what was second is now first.
    EXPECT_EQ(added->updated.front().segmentId(), full[1].segmentId());
    // Over capacity already: still exactly one entry goes.
    EXPECT_EQ(Utilities::addRawEmbedding(full, Uuid::random(), {1}, clock.now(), 10)->updated.size(), 50u);

    testsupport::LogCapture log;
    const auto segment = Uuid::random();
    // A zero vector cannot be scaled to unit length, so the entry is refused and the message names
    // its segment.
    EXPECT_FALSE(Utilities::addRawEmbedding({}, segment, {0, 0}, clock.now(), 50));
    EXPECT_TRUE(log.contains("Invalid embedding for segment " + segment.string()));
    // A capacity of zero or less is refused outright; it does not mean "unlimited" or "keep
    // nothing".
    EXPECT_FALSE(Utilities::addRawEmbedding({}, segment, {1, 0}, clock.now(), 0));
    EXPECT_FALSE(Utilities::addRawEmbedding({}, segment, {1, 0}, clock.now(), -3));
    EXPECT_EQ(log.messagesContaining("Invalid raw embedding capacity").size(), 2u);

    // The input stays as it was, so full[4] can still be compared with the removed entry
    // afterwards.
    const auto removal = Utilities::removeRawEmbedding(full, full[4].segmentId());
    EXPECT_EQ(removal.updated.size(), 49u);
    ASSERT_TRUE(removal.removed);
    EXPECT_EQ(removal.removed->segmentId(), full[4].segmentId());
    EXPECT_TRUE(removal.shouldRecalculate);
    // An id that is not in the list leaves it unchanged, and without a removal there is nothing to
    // recalculate.
    const auto last = Utilities::removeRawEmbedding(history(1, clock), Uuid::random());
    EXPECT_EQ(last.updated.size(), 1u);
    EXPECT_FALSE(last.removed);
    EXPECT_FALSE(last.shouldRecalculate);
}

TEST(SpeakerUtilities, SegmentUpdate) {
    platform::dispatch::ManualClock clock;
    Utilities::SegmentUpdate update{.currentMainEmbedding = {1, 0},
                                    .currentRawEmbeddings = {},
                                    .currentDuration = 3,
                                    .segmentDuration = 2,
                                    .segmentEmbedding = {0, 4},
                                    .alpha = 0.5f,
                                    .minSegmentDuration = 1};
    const auto result = Utilities::updateSpeakerWithSegment(update, clock);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->updatedMainEmbedding);
    // The segment {0, 4} is scaled to {0, 1} before blending, so an alpha of 0.5 gives (0.5, 0.5),
    // or 0.7071 for each component at unit length.
    EXPECT_NEAR((*result->updatedMainEmbedding)[0], std::sqrt(0.5f), 1e-6);
    EXPECT_EQ(result->updatedDuration, 5);
    ASSERT_EQ(result->updatedRawEmbeddings.size(), 1u);
    EXPECT_EQ(result->updatedRawEmbeddings[0].embedding(), (std::vector<float>{0, 1}));
    EXPECT_EQ(result->updatedRawEmbeddings[0].timestamp(), clock.now());
    // One entry in the history is too few to ask for a recalculation.
    EXPECT_FALSE(result->shouldRecalculate);

    // A main embedding of another length refuses the blend but not the update.
    update.currentMainEmbedding = {1, 0, 0};
    const auto unblended = Utilities::updateSpeakerWithSegment(update, clock);
    ASSERT_TRUE(unblended);
    EXPECT_FALSE(unblended->updatedMainEmbedding);

    // Half a second is below the minimum of 1, so the whole update is refused, unlike the
    // mismatched length above.
    update.segmentDuration = 0.5f;
    EXPECT_FALSE(Utilities::updateSpeakerWithSegment(update, clock));
    // The duration is restored first so that the weak embedding is the only reason left to refuse.
    update.segmentDuration = 2;
    update.segmentEmbedding = {0.01f, 0};
    EXPECT_FALSE(Utilities::updateSpeakerWithSegment(update, clock));
}

TEST(SpeakerUtilities, MergeOfTwoHistories) {
    platform::dispatch::ManualClock clock;
    const auto older = history(30, clock);
    // Advancing beyond the 30 seconds covered by the first history keeps the two from overlapping
    // in time.
    clock.advance(100);
    const auto newer = history(30, clock);
    const auto merged = Utilities::mergeSpeakers(older, 1, newer, 2.5f, 50);
    ASSERT_EQ(merged.mergedRaw.size(), 50u);
    EXPECT_EQ(merged.mergedRaw.front().segmentId(), newer.back().segmentId()); // newest first
    // Of 60 entries the 50 newest stay: all 30 from `newer` and 20 from `older`, at indexes 29
    // down to 10.
    EXPECT_EQ(merged.mergedRaw.back().segmentId(), older[10].segmentId());
    EXPECT_EQ(merged.mergedDuration, 3.5f);
    EXPECT_TRUE(merged.newMainEmbedding);

    // 20 + 30 entries meet the limit exactly, and nothing is dropped.
    const auto all = Utilities::mergeSpeakers(history(20, clock), 0, newer, 0, 50);
    EXPECT_EQ(all.mergedRaw.size(), 50u);
    const auto first = history(20, clock), second = history(20, clock);
    // Below the limit nothing is sorted: the second history simply follows the first, so the front
    // entry here is the oldest of its list and not the newest.
    const auto kept = Utilities::mergeSpeakers(first, 0, second, 0, 50);
    ASSERT_EQ(kept.mergedRaw.size(), 40u);
    EXPECT_EQ(kept.mergedRaw[0].segmentId(), first[0].segmentId());
    EXPECT_EQ(kept.mergedRaw[20].segmentId(), second[0].segmentId());

    // A negative limit keeps no entries, which leaves nothing to average into a main embedding.
    // The durations are still added up.
    const auto none = Utilities::mergeSpeakers(first, 1, second, 1, -1);
    EXPECT_TRUE(none.mergedRaw.empty());
    EXPECT_FALSE(none.newMainEmbedding);
    EXPECT_EQ(none.mergedDuration, 2);
}

TEST(SpeakerCountConstraints, Resolution) {
    testsupport::LogCapture log;
    using Count = std::optional<std::int64_t>;
    // An empty resolvedNum means the count is still open between the two bounds. Whenever the
    // bounds meet, the count is expected to be set as well.
    struct Row {
        std::int64_t embeddings;
        Count num, min, max;
        Count resolvedNum;
        std::int64_t resolvedMin, resolvedMax;
    };
    // A missing upper bound becomes the number of embeddings, as in the fourth row, where 8
    // embeddings and a minimum of 2 give 2 to 8. In the second row the minimum of 4 is lowered to
    // the maximum of 2, which fixes the count at 2. A requested count of 10 for 3 embeddings is
    // cut to 3.
    for (const auto& row : {
             Row{0, {}, {}, {}, 1, 1, 1},
             Row{5, {}, 4, 2, 2, 2, 2},
             Row{3, 10, {}, {}, 3, 3, 3},
             Row{8, {}, 2, {}, {}, 2, 8},
             Row{8, 3, 1, 7, 3, 3, 3},   // the exact count wins over the bounds
             Row{8, {}, {}, 1, 1, 1, 1}, // an upper bound of 1 fixes the count
             Row{8, {}, 8, {}, 8, 8, 8}, // so does a lower bound at the number of embeddings
             Row{8, {}, {}, 0, 1, 1, 1}, // nothing falls below 1
             Row{4, {}, 2, 3, {}, 2, 3},
         }) {
        const auto resolved = SpeakerCountConstraints::resolve(row.embeddings, row.num, row.min, row.max);
        EXPECT_EQ(resolved, (SpeakerCountConstraints{row.resolvedNum, row.resolvedMin, row.resolvedMax}))
            << row.embeddings << " embeddings";
    }
    // Only the row with crossed bounds may warn, hence the exact count.
    EXPECT_EQ(log.messagesContaining("minSpeakers (4) > maxSpeakers (2); clamping minSpeakers to 2").size(), 1u);
    EXPECT_TRUE(log.contains("Resolved constraints: numSpeakers=nil, min=2, max=8"));
}

} // namespace norvox
