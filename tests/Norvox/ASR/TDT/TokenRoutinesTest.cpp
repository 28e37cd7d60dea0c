/*
 * Checks the steps that turn decoded token ids into a result: finding overlaps between sequences,
 * building text and confidence, placing tokens in time, and removing tokens repeated at a seam.
 * The matcher examples work on plain characters. The other tests share one manager, loaded once
 * for the suite from a fake bundle with a small vocabulary, so none of them may rely on state left
 * by another.
 */
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/ASR/TDT/SequenceMatcher.hpp"
#include "platform/core/Environment.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TdtFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

TEST(SequenceMatcherTest, WorkedExamples) {
    const auto same = [](char a, char b) { return a == b; };
    const auto suffix = [&](std::string_view p, std::string_view c, std::int64_t max) {
        return SequenceMatcher::findSuffixPrefixMatch(std::span(p), std::span(c), max, same);
    };
    // "bc" ends the first string and begins the second. With a cap of 1 the two-element overlap is
    // out of reach, and a shorter one does not count.
    EXPECT_EQ(suffix("abc", "bcd", 3), (SequenceMatch{1, 0, 2}));
    EXPECT_FALSE(suffix("abc", "bcd", 1));
    EXPECT_FALSE(suffix("ab", "bc", 10)); // one shared element is no overlap

    const auto bounded = [&](std::string_view p, std::string_view c, std::int64_t length, std::int64_t starts) {
        return SequenceMatcher::findBoundedSubstringMatch(std::span(p), std::span(c), length, starts, same);
    };
    EXPECT_EQ(bounded("xabyabc", "qabcz", 15, 20), (SequenceMatch{4, 1, 3})); // longer run beats an earlier one
    // The last argument limits the starting positions tried in the current sequence. With 1 only
    // position 0 is tried, so the "ab" at position 1 of "qab" is missed; with 0 nothing is
    // searched.
    EXPECT_EQ(bounded("xab", "abq", 15, 1), (SequenceMatch{1, 0, 2}));
    EXPECT_FALSE(bounded("xab", "qab", 15, 1));
    EXPECT_FALSE(bounded("xab", "ab", 15, 0));

    const auto lcs = [&](std::string_view l, std::string_view r) {
        return SequenceMatcher::findLongestCommonSubsequence(std::span(l), std::span(r), same);
    };
    // Unlike the two searches above, the alignment accepts single elements and returns each as its
    // own match of length 1.
    EXPECT_EQ(lcs("abc", "axc"), (std::vector<SequenceMatch>{{0, 0, 1}, {2, 2, 1}}));
    EXPECT_TRUE(lcs("abc", "xyz").empty());
    // Either letter could be aligned here, but not both, since their orders cross. The expected
    // result fixes the tie on "b".
    EXPECT_EQ(lcs("ab", "ba"), (std::vector<SequenceMatch>{{1, 0, 1}}));
}

// A manager whose vocabulary holds a few named pieces.
class TokenRoutinesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testsupport::TempDir();
        auto spec = testsupport::tdt::specFor(AsrModelVersion::v3);
        spec.pieces = {{1, "\u2581hello"}, {2, ","}, {3, "\u2581world"}, {4, "\u2581"}, {5, "\u2581a\n"}};
        testsupport::tdt::writeTdtBundle(folder_->path(), spec);
        manager_ =
            AsrManager::create(ASRConfig::defaultValue(), AsrModels::loadLocal(folder_->path(), AsrModelVersion::v3));
    }
    // The manager is released before the folder it was loaded from is deleted.
    static void TearDownTestSuite() {
        manager_.reset();
        delete folder_;
    }
    static testsupport::TempDir* folder_;
    static std::shared_ptr<AsrManager> manager_;
};
testsupport::TempDir* TokenRoutinesTest::folder_ = nullptr;
std::shared_ptr<AsrManager> TokenRoutinesTest::manager_;

TEST_F(TokenRoutinesTest, TextAndConfidence) {
    EXPECT_EQ(manager_->convertTokensToText({}), "");
    EXPECT_EQ(manager_->convertTokensToText({1, 2, 3}), "hello, world");
    EXPECT_EQ(manager_->convertTokensToText({1, 99999, 3}), "hello world"); // unknown ids are skipped
    // Word markers become spaces and spaces at the ends are trimmed, so bare markers leave
    // nothing.
    EXPECT_EQ(manager_->convertTokensToText({4, 4}), "");
    EXPECT_EQ(manager_->convertTokensToText({5}), "a\n"); // a line break at an end stays

    EXPECT_FLOAT_EQ(manager_->calculateConfidence(3, false, {0.9f, 0.95f, 1.0f}), 0.95f);
    // The mean of 0.05 is raised to the floor of 0.1. In the next call the flag gives 0.1 whatever
    // the confidence passed.
    EXPECT_FLOAT_EQ(manager_->calculateConfidence(2, false, {0.05f, 0.05f}), 0.1f);
    EXPECT_FLOAT_EQ(manager_->calculateConfidence(1, true, {0.9f}), 0.1f);
    testsupport::LogCapture log;
    // Three tokens with two confidences do not fit together, so the result is a fixed 0.5 rather
    // than a mean, and the mismatch is logged.
    EXPECT_FLOAT_EQ(manager_->calculateConfidence(3, false, {0.9f, 0.9f}), 0.5f);
    EXPECT_EQ(log.messagesContaining("Expected token confidences but got none - this should not happen").size(), 1u);
}

TEST_F(TokenRoutinesTest, TokenTimings) {
    // Keeps a delay set in the surrounding environment from shifting the expected times.
    platform::Environment::ScopedOverride noDelay("TDT_EMISSION_DELAY_FRAMES", std::nullopt);
    struct Span {
        double start, end;
    };
    const auto spans = [&](std::vector<int> ids, std::vector<std::int64_t> frames,
                           std::vector<std::int64_t> durations) {
        std::vector<Span> result;
        const std::vector<float> confidences(ids.size(), 0.5f);
        for (const auto& timing : manager_->createTokenTimings(ids, frames, confidences, durations))
            result.push_back({timing.startTime, timing.endTime});
        return result;
    };
    // ASSERT_EQ returns from the enclosing function, so this lambda has to return void. A failed
    // size check leaves only the lambda, before the loop could index past the end.
    const auto expectSpans = [](const std::vector<Span>& got, const std::vector<Span>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].start, want[i].start, 1e-9) << i;
            EXPECT_NEAR(got[i].end, want[i].end, 1e-9) << i;
        }
    };
    // One frame of delay is subtracted by default: (10 - 1) * 0.08 = 0.72 and (12 - 1) * 0.08 =
    // 0.88. Without durations a token ends where the next one starts, and the last gets one frame.
    expectSpans(spans({1, 3}, {10, 12}, {}), {{0.72, 0.88}, {0.88, 0.96}});
    // A duration of 0 still yields one frame, 0.88 to 0.96, so no token has an empty span.
    expectSpans(spans({1, 3}, {10, 12}, {2, 0}), {{0.72, 0.88}, {0.88, 0.96}});
    // Frame 0 minus the delay would be negative; the start is held at 0.
    expectSpans(spans({1}, {0}, {}), {{0.0, 0.08}});
    // Tokens are ordered by frame, not by input position. The call after it passes fewer frames
    // than ids and gets no timings at all.
    const auto sorted = manager_->createTokenTimings({1, 3}, {12, 10}, {0.5f, 0.5f}, {});
    EXPECT_EQ(sorted.front().tokenId, 3);
    EXPECT_TRUE(manager_->createTokenTimings({1, 3}, {10}, {0.5f, 0.5f}, {}).empty());

    const auto named = manager_->createTokenTimings({1, 2, 3, 99999}, {1, 2, 3, 4}, {1, 1, 1, 1}, {});
    EXPECT_EQ(named[0].token, " hello");
    EXPECT_EQ(named[1].token, ",");
    EXPECT_EQ(named[3].token, "token_99999");

    // Token at frame 10, so the start is (10 - delay) * 0.08: a delay of 2 gives 0.64 and -1 gives
    // 0.88. Text that is not a number falls back to the default of 1, and a delay beyond the frame
    // gives 0.
    const std::pair<std::optional<std::string>, double> delays[] = {{"0", 0.8},
                                                                    {"letters", 0.72},
                                                                    {"+2", 0.64},
                                                                    {"-1", 0.88},
                                                                    {"-9223372036854775808", 0.0},
                                                                    {"9223372036854775807", 0.0}};
    for (const auto& [value, start] : delays) {
        platform::Environment::ScopedOverride delay("TDT_EMISSION_DELAY_FRAMES", value);
        const auto timing = manager_->createTokenTimings({1}, {10}, {1}, {});
        // A huge negative delay saturates instead of overflowing (no finite start is asked of it).
        if (value->starts_with("-92")) {
            // Subtracting the smallest 64-bit value would overflow. Held at the largest one
            // instead, the start is about 9.2e18 * 0.08 = 7.4e17.
            EXPECT_GT(timing[0].startTime, 1e17) << *value;
        } else {
            EXPECT_NEAR(timing[0].startTime, start, 1e-9) << *value;
        }
    }
}

TEST_F(TokenRoutinesTest, DuplicateRemovalAtASeam) {
    struct Case {
        std::vector<int> previous, current;
        std::optional<std::vector<std::int64_t>> previousFrames, currentFrames;
        std::vector<int> deduped;
        std::int64_t removed;
    };
    // Id 7883 is removed as a single repeat, while the single 2 in the last case stays. In the
    // third case the match begins at index 1, and the unmatched 7 before it goes too, making
    // three. In the fourth the copies lie 130 - 100 = 30 frames apart, more than the 25 allowed.
    const Case cases[] = {
        {{5, 7883}, {7883, 6, 8}, std::nullopt, std::nullopt, {6, 8}, 1},
        {{1, 2, 3, 4}, {3, 4, 9}, std::nullopt, std::nullopt, {9}, 2},
        {{1, 2, 3}, {7, 2, 3, 9}, std::nullopt, std::nullopt, {9}, 3},
        {{1, 2},
         {1, 2, 5},
         std::vector<std::int64_t>{100, 101},
         std::vector<std::int64_t>{130, 131, 140},
         {1, 2, 5},
         0},
        {{1, 2}, {2, 5}, std::nullopt, std::nullopt, {2, 5}, 0}, // one token is never an overlap
    };
    for (const auto& c : cases) {
        // Frames are passed as pointers into the optionals, and null means that no distance is
        // checked.
        const auto result = manager_->removeDuplicateTokenSequence(
            c.previous, c.current, 10, c.previousFrames ? &*c.previousFrames : nullptr,
            c.currentFrames ? &*c.currentFrames : nullptr, 25, nullptr);
        EXPECT_EQ(result.deduped, c.deduped);
        EXPECT_EQ(result.removedCount, c.removed);
    }
}

} // namespace
} // namespace norvox
