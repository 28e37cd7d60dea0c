/*
 * Exercises how ChunkProcessor joins the token streams of two overlapping windows into one. Tokens
 * are written as pairs of id and frame, merged, and compared in the same form. The cases run down
 * the ways mergeChunks can join: end to end when the windows do not overlap, on a long run of
 * matching tokens, on a looser alignment, and last by a cut at the midpoint of the overlap. Two
 * tables made from the vocabulary steer it: one lists the tokens a splice may start with, the
 * other lets pieces match that differ only in letter case.
 */
#include "Norvox/ASR/TDT/ChunkProcessor.hpp"

#include "Norvox/Foundation/Audio/ArrayAudioSampleSource.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

// One const instance serves the tests, since merging works on the tokens passed in and the audio
// source can stay empty. Its 2.0 s overlap is 25 frames, and half of that, 12.5, lies between the
// 12 frames that still match and the 13 that do not.
const ChunkProcessor& processor() {
    static const ChunkProcessor instance(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), 0,
                                         AppLogger("ChunkProcessor"), 2.0, 1280, 0);
    return instance;
}

// Tokens as (id, frame); confidence and duration tell the copies of the two windows apart.
std::vector<ChunkToken> stream(std::initializer_list<std::pair<std::int64_t, std::int64_t>> tokens,
                               float confidence = 0.5f) {
    std::vector<ChunkToken> result;
    for (const auto& [id, frame] : tokens)
        result.push_back({id, frame, confidence, 1});
    return result;
}

std::vector<std::pair<std::int64_t, std::int64_t>> idsAndFrames(const std::vector<ChunkToken>& tokens) {
    std::vector<std::pair<std::int64_t, std::int64_t>> result;
    for (const auto& token : tokens)
        result.emplace_back(token.token, token.timestamp);
    return result;
}

using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// 1 ▁the, 2 ▁ca, 3 t, 4 ▁sat, 5 ts, 6 ▁The, 7 ",", 8 ▁on, 9 s
const TokenVocabulary vocabulary{{1, "\u2581the"}, {2, "\u2581ca"}, {3, "t"},        {4, "\u2581sat"}, {5, "ts"},
                                 {6, "\u2581The"}, {7, ","},        {8, "\u2581on"}, {9, "s"}};

TEST(ChunkMergeTest, MergesOverlappingWindows) {
    const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const auto cases = ChunkProcessor::caseVariantCanonicalIds(vocabulary);
    struct Case {
        const char* name;
        std::vector<ChunkToken> left;
        std::vector<ChunkToken> right;
        bool withTables;
        Pairs expected;
    };
    // Tokens last one frame, so a left stream whose last token is at 120 ends at 121. In the
    // 13-frame case the right stream starts at 113 and the midpoint is 117: the left keeps 100 and
    // 104, the right gives 118 and 133. A matching run of 3 out of 6 overlap tokens is enough, 2
    // is not. Between two matches the side with more tokens wins and a tie goes to the left; after
    // the last match the tail comes from the right in these cases.
    const Case table[] = {
        {"an empty side yields the other", {}, stream({{4, 10}}), false, {{4, 10}}},
        {"windows that only touch are joined",
         stream({{1, 5}, {4, 10}}),
         stream({{8, 11}}),
         false,
         {{1, 5}, {4, 10}, {8, 11}}},
        {"the same tokens 12 frames apart are one copy",
         stream({{1, 100}, {4, 104}, {8, 120}}),
         stream({{1, 112}, {4, 116}, {8, 132}}),
         false,
         {{1, 100}, {4, 104}, {8, 120}}},
        {"13 frames apart they do not match: midpoint cut",
         stream({{1, 100}, {4, 104}, {8, 120}}),
         stream({{1, 113}, {4, 118}, {8, 133}}),
         false,
         {{1, 100}, {4, 104}, {4, 118}, {8, 133}}},
        {"a run of 3 against 6 overlap tokens is taken",
         stream({{1, 100}, {2, 102}, {3, 104}, {4, 106}, {5, 108}, {6, 110}}),
         stream({{1, 100}, {2, 102}, {3, 104}, {7, 106}, {8, 108}}),
         false,
         {{1, 100}, {2, 102}, {3, 104}, {7, 106}, {8, 108}}},
        {"a run of 2 against 6 falls back to the alignment",
         stream({{1, 100}, {2, 102}, {3, 104}, {4, 106}, {5, 108}, {6, 110}}),
         stream({{1, 100}, {2, 102}, {9, 104}, {4, 106}, {8, 108}}),
         false,
         {{1, 100}, {2, 102}, {3, 104}, {4, 106}, {8, 108}}},
        {"one left token against two right ones keeps the right",
         stream({{1, 100}, {3, 102}, {4, 106}, {8, 108}}),
         stream({{1, 100}, {5, 102}, {9, 103}, {4, 106}, {6, 109}}),
         false,
         {{1, 100}, {5, 102}, {9, 103}, {4, 106}, {6, 109}}},
        {"two against two keeps the left",
         stream({{1, 100}, {3, 102}, {7, 103}, {4, 106}, {8, 108}}),
         stream({{1, 100}, {5, 102}, {9, 103}, {4, 106}, {6, 109}}),
         false,
         {{1, 100}, {3, 102}, {7, 103}, {4, 106}, {6, 109}}},
        {"letter case matches with the map",
         stream({{4, 100}, {8, 104}, {1, 108}}),
         stream({{4, 100}, {8, 104}, {6, 109}, {2, 115}}),
         true,
         {{4, 100}, {8, 104}, {1, 108}, {2, 115}}},
        {"letter case differs without the map",
         stream({{4, 100}, {8, 104}, {1, 108}}),
         stream({{4, 100}, {8, 104}, {6, 109}, {2, 115}}),
         false,
         {{4, 100}, {8, 104}, {6, 109}, {2, 115}}},
        {"a seam word is taken whole from the right window",
         stream({{1, 100}, {2, 104}, {3, 106}}),
         stream({{1, 100}, {2, 104}, {5, 106}, {4, 110}}),
         true,
         {{1, 100}, {2, 104}, {5, 106}, {4, 110}}},
        {"a single left overlap token goes to the midpoint",
         stream({{1, 10}, {4, 100}}),
         stream({{4, 98}, {8, 110}}),
         false,
         {{1, 10}, {8, 110}}},
    };
    for (const auto& c : table) {
        // An unset optional switches a table off altogether, which is not the same as passing an
        // empty set.
        const auto merged = processor().mergeChunks(c.left, c.right, c.withTables ? safe : std::nullopt,
                                                    c.withTables ? cases : std::nullopt);
        EXPECT_EQ(idsAndFrames(merged), c.expected) << c.name;
    }
}

// The streams differ in confidence, which tells the copies apart: the matched tokens 1 and 4 keep
// the left frames and 0.25, and only the unmatched 8 brings 0.75 from the right.
TEST(ChunkMergeTest, MatchedTokensKeepTheLeftCopy) {
    const auto merged = processor().mergeChunks(
        stream({{1, 100}, {4, 104}}, 0.25f), stream({{1, 101}, {4, 105}, {8, 110}}, 0.75f), std::nullopt, std::nullopt);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0], (ChunkToken{1, 100, 0.25f, 1}));
    EXPECT_EQ(merged[1], (ChunkToken{4, 104, 0.25f, 1}));
    EXPECT_EQ(merged[2], (ChunkToken{8, 110, 0.75f, 1}));
}

TEST(ChunkMergeTest, SplicesOnlyAtWordStarts) {
    const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    // Midpoint 9.0 s: no left token from there on starts a word, so all of the left stays, and the
    // right stream is cut at its first word start from the midpoint.
    EXPECT_EQ(idsAndFrames(processor().mergeChunks(stream({{1, 100}, {2, 112}, {3, 113}}),
                                                   stream({{5, 111}, {9, 113}, {4, 114}}), safe, std::nullopt)),
              (Pairs{{1, 100}, {2, 112}, {3, 113}, {4, 114}}));
    // An empty set keeps the rest of the left stream and the right one from just after the last match.
    EXPECT_EQ(idsAndFrames(processor().mergeChunks(stream({{1, 100}, {2, 104}, {3, 106}}),
                                                   stream({{1, 100}, {2, 104}, {5, 106}, {4, 110}}), TokenIdSet{},
                                                   std::nullopt)),
              (Pairs{{1, 100}, {2, 104}, {3, 106}, {5, 106}, {4, 110}}));
}

TEST(ChunkMergeTest, VocabularyTables) {
    // No vocabulary gives no table, whereas a vocabulary without a single word start gives an
    // empty one; mergeChunks treats the two differently.
    EXPECT_FALSE(ChunkProcessor::spliceSafeTokenIds({}).has_value());
    EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds({{1, "ab"}, {2, "c"}}), TokenIdSet{});
    // A piece qualifies when it begins with the marker or a space, or consists of punctuation and
    // symbols alone. "a," fails because of its letter, and the empty piece has nothing to qualify
    // with.
    EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds(
                  {{1, "\u2581x"}, {2, " y"}, {3, ","}, {4, "\u2581"}, {5, "$+"}, {6, "a,"}, {7, ""}, {8, "\u00BF?"}}),
              (TokenIdSet{1, 2, 3, 4, 5, 8}));

    EXPECT_FALSE(ChunkProcessor::caseVariantCanonicalIds({}).has_value());
    // The two pieces share no lower-case form, so there is nothing to map and no table is made.
    EXPECT_FALSE(ChunkProcessor::caseVariantCanonicalIds({{7, "A"}, {3, "B"}}).has_value());
    // The three spellings map to 9, the all-lower-case piece, although 5 is the smaller id. Token
    // 2 has no variant and stays out of the map.
    EXPECT_EQ(
        ChunkProcessor::caseVariantCanonicalIds({{5, "\u2581The"}, {9, "\u2581the"}, {12, "\u2581THE"}, {2, "x"}}),
        (ChunkProcessor::CaseVariantMap{{5, 9}, {9, 9}, {12, 9}}));
    // No all-lower-case piece: the smallest id; two identical lower-case pieces: the smaller id.
    EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds(
                  {{8, "\u2581Ab"}, {6, "\u2581AB"}, {4, "\u00C9"}, {11, "\u00E9"}, {10, "\u00E9"}}),
              (ChunkProcessor::CaseVariantMap{{8, 6}, {6, 6}, {4, 10}, {11, 10}, {10, 10}}));
}

// A frame that falls behind its predecessor is raised to it, here 11 to 12. Equal neighbours are
// allowed and later tokens are not shifted.
TEST(ChunkMergeTest, MonotonicTimestampsKeepEverythingElse) {
    auto tokens = stream({{1, 10}, {2, 12}, {3, 11}, {4, 13}});
    tokens[2].confidence = 0.9f;
    const auto fixed = ChunkProcessor::enforceMonotonicTimestamps(tokens);
    EXPECT_EQ(idsAndFrames(fixed), (Pairs{{1, 10}, {2, 12}, {3, 12}, {4, 13}}));
    EXPECT_EQ(fixed[2].confidence, 0.9f);
    EXPECT_EQ(ChunkProcessor::enforceMonotonicTimestamps(stream({{1, 7}})), stream({{1, 7}}));
}

} // namespace
} // namespace norvox
