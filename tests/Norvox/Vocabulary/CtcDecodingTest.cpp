/*
 * Covers the way from per-frame log probabilities to text, by greedy decoding and by beam search,
 * and the ARPA language model that the beam search can consult. Token ids become pieces through a
 * CtcVocabulary, and wordMark at the front of a piece opens a new word. The ArpaTest cases load
 * models from a file in a temporary folder, while the line reader tests feed a MemoryFile. Both
 * decoders take frames as lists or as an MLMultiArray with batch, frame and id axes, and the two
 * forms are expected to give the same text.
 */
#include "Norvox/Vocabulary/ARPALanguageModel.hpp"
#include "Norvox/Vocabulary/ARPALineReader.hpp"
#include "Norvox/Vocabulary/CtcBeamSearch.hpp"
#include "Norvox/Vocabulary/CtcGreedyDecoding.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "tests/Norvox/Vocabulary/LogProbMatrix.hpp"
#include "tests/Norvox/Vocabulary/WordMark.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/MemoryFile.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvox {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using vocabtest::inf;
using vocabtest::wordMark;

// One frame per best id over `columns` entries: the id at 0, the rest at -5.
CtcLogProbs framesOf(const std::vector<int>& best, int columns = 10) {
    CtcLogProbs frames;
    for (int id : best) {
        // Each id has to be below columns, since it indexes the frame directly.
        std::vector<float> frame(static_cast<std::size_t>(columns), -5.0f);
        frame[static_cast<std::size_t>(id)] = 0.0f;
        frames.push_back(frame);
    }
    return frames;
}

TEST(CtcGreedyDecoding, CollapsesRepeatsBetweenBlanks) {
    const CtcVocabulary vocabulary{{2, "x"}, {5, "a"}, {7, "b"}, {9, "y"}};
    struct Case {
        CtcLogProbs frames;
        std::string text;
    };
    auto withEmpty = framesOf({5, 5});
    // The empty frame sits between the two 5s. It must not act as a blank, or the result would be
    // "aa" instead of "a".
    withEmpty.insert(withEmpty.begin() + 1, std::vector<float>{});
    // Ids 2 and 9 share the highest value, and the lower id wins, which gives "x" and not "y".
    CtcLogProbs tie{{0, 0, 1, 0, 0, 0, 0, 0, 0, 1}};
    // In the first case the run 5 5 gives one "a", the blank 0 ends that run, the next 5 gives a
    // second "a", and 7 7 gives one "b".
    for (const auto& c : std::vector<Case>{{framesOf({5, 5, 0, 5, 7, 7}), "aab"},
                                           {framesOf({5, 5, 5}), "a"},
                                           {withEmpty, "a"},
                                           {tie, "x"},
                                           {framesOf({3, 5}), "a"}, // 3 has no piece
                                           {{}, ""}}) {
        EXPECT_EQ(ctcGreedyDecode(c.frames, vocabulary, 0), c.text);
    }
    // The array form reads any element type through its strides: here float16, frame-major in memory.
    auto array = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 10, 6}, MLMultiArrayDataType::float16);
    // A second view of the same buffer with the frame and id axes swapped. Its strides put frame t
    // and id v at offset t + 6v, so frame 2, id 5 is element 32. A decoder that assumed packed
    // rows of ten would read the wrong entries.
    MLMultiArray transposed(array->dataPointer(), {1, 6, 10}, MLMultiArrayDataType::float16, {60, 1, 6});
    const std::vector<int> best{5, 5, 0, 5, 7, 7};
    for (std::int64_t t = 0; t < 6; ++t) {
        for (std::int64_t v = 0; v < 10; ++v)
            transposed.setValue({0, t, v}, v == best[static_cast<std::size_t>(t)] ? 0.0 : -5.0);
    }
    EXPECT_EQ(ctcGreedyDecode(transposed, vocabulary, 0), "aab");
    // Without the batch axis the array is refused with empty text, not read as frames by ids.
    EXPECT_EQ(ctcGreedyDecode(MLMultiArray({6, 10}, MLMultiArrayDataType::float32), vocabulary, 0), "");
}

TEST(CtcGreedyDecoding, TokenIdsBecomeTextWithBlanksForMarkers) {
    const CtcVocabulary vocabulary{{1, wordMark + "Hel"}, {2, "lo"},     {3, wordMark + "world"},
                                   {4, wordMark + "a"},   {5, wordMark}, {6, wordMark + "b"},
                                   {7, "\xC2\xA0"}};
    struct Case {
        std::vector<int> ids;
        std::string text;
    };
    // Only the ends are trimmed. Pieces 4, 5 and 6 give a space and "a", a lone space, then a
    // space and "b"; the leading space goes, but the double one inside stays.
    for (const auto& c : std::vector<Case>{{{1, 2, 3}, "Hello world"},
                                           {{4, 5, 6}, "a  b"},
                                           {{7, 4, 99, 7}, "a"}, // no-break spaces trimmed, 99 unknown
                                           {{}, ""}}) {
        EXPECT_EQ(decodeCtcTokenIds(c.ids, vocabulary), c.text);
    }
}

class ArpaTest : public ::testing::Test {
protected:
    // Each call overwrites the same lm.arpa. Models loaded earlier stay usable, which the
    // comparison of line endings relies on.
    ARPALanguageModel loaded(const std::string& text) {
        platform::files::writeAtomically(folder / "lm.arpa", text);
        return ARPALanguageModel::load(folder / "lm.arpa", platform::files::FileSystem::standard());
    }
    testsupport::TempDir folder;
    // Collects messages over all loads in a test, so a test that counts them calls clear() before
    // the load it is interested in.
    testsupport::LogCapture log;
};

TEST_F(ArpaTest, ReadsUnigramsAndBigramsInNaturalLogs) {
    // The text also holds lines that must leave no trace: a bigram with only one word, a 3-gram,
    // and a unigram section after the end marker. The first two are passed over without the
    // malformed-line message.
    const auto model = loaded("\\data\\\nngram 1=3\nngram 2=1\n\n\\1-grams:\n-1.0\thello\n-0.5\tgood\t-0.5\n"
                              "-1.2\tmorning\n-2\thello\n\n\\2-grams:\n-0.3\tgood\tmorning\n-0.4\tgood\n\n"
                              "\\3-grams:\n-0.1\ta\tb\tc\n\\end\\\n\\1-grams:\n-1\tlate\n");
    EXPECT_EQ(model.unigrams().size(), 3u);
    // The file stores base 10 logarithms, and loading multiplies them by ln 10, about 2.3026, so
    // -2 becomes about -4.605.
    EXPECT_FLOAT_EQ(model.unigrams().at("hello").logProb, -2 * 2.3025851f); // the later line wins
    EXPECT_FLOAT_EQ(model.unigrams().at("good").backoff, -1.1512926f);
    EXPECT_EQ(model.unigrams().at("morning").backoff, 0.0f);
    // The three ways to score a pair. A listed bigram is used alone: -0.3 becomes -0.6908. An
    // unknown previous word adds nothing to the unigram. A known previous word without a matching
    // bigram adds its back-off to the unigram, here -1.1513 for "good" plus -4.6052 for "hello".
    EXPECT_FLOAT_EQ(model.score("morning", "good"), -0.6907756f);
    EXPECT_FLOAT_EQ(model.score("morning", "bad"), -1.2f * 2.3025851f);
    EXPECT_FLOAT_EQ(model.score("hello", "good"), -1.1512926f + -2 * 2.3025851f);
    // A word without a unigram gets a fixed floor instead of negative infinity, so one unknown
    // word does not rule out a whole hypothesis.
    EXPECT_FLOAT_EQ(model.score("nobody", std::nullopt), -23.026f);
    EXPECT_FALSE(model.unigrams().contains("late"));
    EXPECT_FALSE(log.contains("Skipping malformed ARPA line: "));
    // One field per tab: the hello line with a back-off reads it exactly.
    EXPECT_FLOAT_EQ(loaded("\\1-grams:\n-1.0\thello\t-0.5\n").unigrams().at("hello").backoff, -1.1512926f);
    EXPECT_FLOAT_EQ(loaded("\\1-grams:\n-1.0\thello\n").unigrams().at("hello").logProb, -2.3025851f);
}

TEST_F(ArpaTest, LineEndsSpacesAndBadLines) {
    const auto lf = loaded("\\1-grams:\n-1\ta\n-2\tb\n");
    // The last line also lacks its line end, so the final entry has to survive the end of the
    // file.
    const auto crlf = loaded("\\1-grams:\r\n-1\ta\r\n-2\tb");
    EXPECT_EQ(lf.unigrams(), crlf.unigrams());

    log.clear();
    const auto spaced = loaded("\\data\\\n\\1-grams:\n-1.0 hello\n-2.0 world\n");
    EXPECT_TRUE(spaced.unigrams().empty());
    EXPECT_EQ(log.messagesContaining("Skipping malformed ARPA line: ").size(), 2u);

    // A line that is not UTF-8 is skipped like a malformed one; the lines after it still load.
    log.clear();
    // The byte FF cannot occur in UTF-8. The log message shows U+FFFD in its place, so the message
    // itself is valid text.
    const auto damaged = loaded("\\1-grams:\n-1\tbefore\n-1\tbro\xFFken\n-1\tafter\n");
    EXPECT_EQ(damaged.unigrams().size(), 2u);
    EXPECT_TRUE(damaged.unigrams().contains("after"));
    EXPECT_TRUE(log.contains("Skipping malformed ARPA line: -1\tbro\xEF\xBF\xBDken"));

    log.clear();
    // Text before the first section is skipped but reported, one message for each line.
    const auto prose = loaded("Some header text\nmore words\n\\1-grams:\n-1\tx\n");
    EXPECT_EQ(log.messagesContaining("Skipping malformed ARPA line: ").size(), 2u);
    EXPECT_EQ(prose.unigrams().size(), 1u);
    EXPECT_TRUE(loaded("").unigrams().empty());
}

TEST_F(ArpaTest, MissingFilesAndFoldersCannotBeOpened) {
    // A folder exists but has no text to read, so it has to fail with the same error as a missing
    // file and not load as an empty model.
    for (const auto& path : {folder / "missing.arpa", folder.path()}) {
        try {
            ARPALanguageModel::load(path, platform::files::FileSystem::standard());
            FAIL();
        } catch (const ARPAError& error) {
            EXPECT_EQ(std::string(error.what()), "Cannot open ARPA file: " + path.string());
        }
    }
}

TEST(ARPALineReader, StreamsLinesLongerThanAChunk) {
    const std::string longWord(200000, 'w');
    // The last line has no line end and is padded on both sides. If the leading tab were kept, the
    // first field would be empty and "z" would be lost.
    ARPALineReader reader(std::make_unique<testsupport::MemoryFile>("\\1-grams:\n-1\t" + longWord + "\n  \t-2\tz  "));
    const auto model = ARPALanguageModel::read(reader);
    EXPECT_TRUE(model.unigrams().contains(longWord));
    EXPECT_TRUE(model.unigrams().contains("z"));
}

TEST(ARPALineReader, KeepsLinesWholeAcrossChunkBoundaries) {
    // About four chunks of short lines: some straddle a read, and the bytes before them were
    // already returned when the next chunk arrives.
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; i < 30000; ++i) {
        expected.push_back("w" + std::to_string(i));
        // Alternating line ends also put some CR LF pairs close to the chunk boundaries. The
        // expected text has neither character, so a CR left behind fails the comparison.
        text += expected.back() + (i % 2 ? "\r\n" : "\n");
    }
    ARPALineReader reader(std::make_unique<testsupport::MemoryFile>(text));
    std::vector<std::string> lines;
    // readLine gives an empty optional at the end of the input, so an empty line would not stop
    // the loop.
    while (const auto line = reader.readLine())
        lines.push_back(line->text);
    EXPECT_EQ(lines, expected);
}

TEST(CtcBeamSearch, LogAddExp) {
    // Negative infinity is a probability of zero and must leave the other operand exactly as it
    // is. With both operands infinite, the usual formula would subtract infinity from infinity and
    // give NaN, which fails the equality check below.
    EXPECT_EQ(logAddExp(-inf, 1.5f), 1.5f);
    EXPECT_EQ(logAddExp(-2.0f, -inf), -2.0f);
    EXPECT_NEAR(logAddExp(0.3f, 0.3f), 0.3f + std::log(2.0f), 1e-6);
    EXPECT_EQ(logAddExp(-inf, -inf), -inf);
}

// The two zeros are the language model weight and the word bonus, so these searches are decided by
// the acoustic scores alone.
CtcBeamSearchOptions beam(int width, int candidates, int blankId = 0) {
    return CtcBeamSearchOptions{width, 0.0f, 0.0f, blankId, candidates};
}

TEST(CtcBeamSearch, TheWorkedExample) {
    // Blank 0, two frames of 0.5 / 0.3 / 0.2: [1] gathers ln 0.15 (blank then 1) + ln 0.24 (1 then
    // blank, or 1 twice) = ln 0.39 and beats the empty prefix (ln 0.25) and [2] (ln 0.24).
    const std::vector<float> frame{std::log(0.5f), std::log(0.3f), std::log(0.2f)};
    const CtcLogProbs frames{frame, frame};
    const CtcVocabulary vocabulary{{1, wordMark + "one"}, {2, wordMark + "two"}};
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, std::nullopt, beam(10, 2)), "one");
    EXPECT_NEAR(std::log(0.39f), -0.9416f, 1e-4);
    struct Case {
        const char* name;
        CtcLogProbs frames;
        CtcBeamSearchOptions options;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {"no frames", {}, beam(10, 2), ""},
             {"an empty first frame", {{}, frame}, beam(10, 2), ""},
             {"a zero beam", frames, beam(0, 2), ""},
             {"a negative beam", frames, beam(-4, 2), ""},
             {"no candidates", frames, beam(10, 0), ""},
             {"negative candidates", frames, beam(10, -1), ""},
             {"a short second frame counts its missing entries as impossible",
              {frame, {std::log(0.01f), std::log(0.9f)}},
              beam(10, 2),
              "one"},
             // Two frames of blank b / one x: [1] totals 2bx + x² against the empty prefix's b²,
             // so it wins only with all three of its paths, and only by their sum.
             {"0.55 / 0.25: [1] 0.3375 beats 0.3025 with its repeat path",
              {{std::log(0.55f), std::log(0.25f), std::log(0.2f)}, {std::log(0.55f), std::log(0.25f), std::log(0.2f)}},
              beam(10, 2),
              "one"},
             {"0.58 / 0.22: [1] 0.3036 loses to 0.3364",
              {{std::log(0.58f), std::log(0.22f), std::log(0.2f)}, {std::log(0.58f), std::log(0.22f), std::log(0.2f)}},
              beam(10, 2),
              ""},
             {"a blank beyond the frame makes every id a candidate",
              {{std::log(0.5f), std::log(0.3f)}},
              beam(10, 2, 7),
              "zero"},
         }) {
        SCOPED_TRACE(c.name);
        // Id 0 has a piece of its own, so a blank that leaked into the result would be visible as
        // "zero". Only the case with blank 7 may produce it, because id 0 is then an ordinary
        // token.
        EXPECT_EQ(ctcBeamSearch(c.frames, {{0, "zero"}, {1, wordMark + "one"}, {2, wordMark + "two"}}, std::nullopt,
                                c.options),
                  c.text);
    }
}

TEST(CtcBeamSearch, RepeatsNeedABlankToCountTwice) {
    const CtcVocabulary vocabulary{{5, "a"}};
    // The second 5 extends the same prefix instead of adding a letter. Once a blank comes between
    // them, as in the frames below, the prefix ending in a blank can take another 5.
    auto frames = framesOf({5, 5}, 6);
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, std::nullopt, beam(8, 3)), "a");
    frames = framesOf({5, 0, 5}, 6);
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, std::nullopt, beam(8, 3)), "aa");
}

TEST(CtcBeamSearch, TheLanguageModelScoresCompletedWords) {
    // Acoustically "the cap" edges out "the cat"; a bigram of "cat" after "the" turns it.
    testsupport::TempDir folder;
    platform::files::writeAtomically(
        folder / "lm.arpa", std::string_view("\\1-grams:\n-1\tthe\n-3\tcat\n-3\tcap\n\\2-grams:\n-0.1\tthe\tcat\n"));
    const auto lm = ARPALanguageModel::load(folder / "lm.arpa", platform::files::FileSystem::standard());
    const CtcVocabulary vocabulary{{1, wordMark + "the"}, {2, wordMark + "cat"}, {3, wordMark + "cap"}};
    // Frame 0 is clearly "the". In frame 1 "cap" leads by ln(0.55 / 0.45), about 0.20.
    CtcLogProbs frames{{-9, 0, -9, -9}, {-9, -9, std::log(0.45f), std::log(0.55f)}};
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, std::nullopt, beam(8, 3)), "the cap");
    // With weight 1 the bigram costs "cat" about 0.23, while "cap" falls back to its unigram at
    // about 6.91. That gap outweighs the acoustic lead of 0.20.
    CtcBeamSearchOptions fused{8, 1.0f, 0.5f, 0, 3};
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, lm, fused), "the cat");
    // Without a model the weight and the bonus change nothing.
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, std::nullopt, fused), "the cap");
    // The array form gives the same as the list form.
    MLMultiArray array({1, 2, 4}, MLMultiArrayDataType::float32);
    for (std::int64_t t = 0; t < 2; ++t) {
        for (std::int64_t v = 0; v < 4; ++v)
            array.setValue({0, t, v}, frames[static_cast<std::size_t>(t)][static_cast<std::size_t>(v)]);
    }
    EXPECT_EQ(ctcBeamSearch(array, vocabulary, lm, fused), "the cat");
    // As in greedy decoding, an array without the batch axis gives empty text.
    EXPECT_EQ(ctcBeamSearch(MLMultiArray({2, 4}, MLMultiArrayDataType::float32), vocabulary, lm, fused), "");
}

} // namespace
} // namespace norvox
