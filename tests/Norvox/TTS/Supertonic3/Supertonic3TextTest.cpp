/*
 * Checks how text is prepared before the Supertonic3 models see it. Chunking cuts raw text into
 * pieces under a character limit, and the Unicode processor then normalises a text, wraps it in
 * language tags and turns it into rows of table ids with a matching mask. The two are tested
 * apart, with literal inputs and a synthetic id table, so no model file is needed.
 */
#include "Norvox/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3TextChunker.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "platform/core/Unicode.hpp"
#include "tests/support/Failures.hpp"

#include <gtest/gtest.h>

#include <numeric>

using norvox::Supertonic3Error;
using norvox::Supertonic3UnicodeProcessor;
namespace chunker = norvox::Supertonic3TextChunker;
using Chunks = std::vector<std::string>;

TEST(Supertonic3TextChunkerTest, TextIsCutAtParagraphsSentencesCommasAndWords) {
    EXPECT_TRUE(chunker::chunk("", 70).empty());
    EXPECT_TRUE(chunker::chunk(" \n\t ", 70).empty());
    // The limit is inclusive: "Dr. Smith went home." is exactly 20 characters. The stop after
    // "Dr." does not end a sentence.
    EXPECT_EQ(chunker::chunk("Dr. Smith went home. He slept.", 20), (Chunks{"Dr. Smith went home.", "He slept."}));
    EXPECT_EQ(chunker::chunk("One. Two. Three.", 70), (Chunks{"One. Two. Three."}));
    EXPECT_EQ(chunker::chunk("First part.\n\n  Second part.\n \nThird.", 70),
              (Chunks{"First part.", "Second part.", "Third."}));
    // The 36 characters exceed 16, so the sentence falls back to its commas, which are dropped at
    // the cuts.
    EXPECT_EQ(chunker::chunk("alpha beta, gamma delta, epsilon zeta", 16),
              (Chunks{"alpha beta", "gamma delta", "epsilon zeta"}));
    EXPECT_EQ(chunker::chunk("aa bb cc dd ee", 5), (Chunks{"aa bb", "cc dd", "ee"}));

    // A word longer than the limit is kept whole rather than split, so a chunk may exceed the
    // limit.
    const std::string word(100, 'w');
    EXPECT_EQ(chunker::chunk("short words " + word + " after", 70), (Chunks{"short words", word, "after"}));
    std::string japanese;
    for (int i = 0; i < 40; ++i)
        japanese += "日本語。";
    // 160 characters stay one chunk despite the limit of 57, as there is no space to cut at.
    EXPECT_EQ(chunker::chunk(japanese, 57), (Chunks{japanese}));
    // Lengths are characters: 20 accented letters (40 code points) fit a limit of 20.
    std::string accented;
    for (int i = 0; i < 20; ++i)
        accented += "e\u0301";
    EXPECT_EQ(chunker::chunk(accented + " x", 20), (Chunks{accented, "x"}));
}

TEST(Supertonic3UnicodeProcessorTest, TextIsNormalisedTaggedAndIndexed) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a , b", "<en>a, b.</en>"},
        {"\u2665", "<en></en>"},
        {"Hi\U0001F600 there", "<en>Hi there.</en>"},
        {"Tom \u2014 [x] @ home?", "<en>Tom - x at home?</en>"},
        {"e.g., this", "<en>for example, this.</en>"},
        {"\u201CQuote\u201D", "<en>\"Quote\"</en>"},
        {"''a''", "<en>'a'</en>"},
        {"\uFB01ne", "<en>fine.</en>"}, // compatibility decomposition
        {"done\u3002", "<en>done\u3002</en>"},
    };
    for (const auto& [text, tagged] : cases)
        EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess(text, "en"), tagged) << text;

    // Entry n holds 1000 + n, so an expected id can be worked out from its character: '<' is 60
    // and gives 1060.
    std::vector<std::int64_t> indexer(300);
    std::iota(indexer.begin(), indexer.end(), 1000);
    const Supertonic3UnicodeProcessor processor(indexer);
    const std::vector<std::string> hearts{"\u2665"}, en{"en"};
    const auto empty = processor.encode(hearts, en);
    ASSERT_EQ(empty.ids.size(), 1u);
    // The heart is removed, leaving the 4 characters of "<en>" and the 5 of "</en>"; id 9 is
    // therefore padding.
    EXPECT_EQ(std::accumulate(empty.mask[0].begin(), empty.mask[0].end(), 0.0f), 9.0f);
    EXPECT_EQ(empty.ids[0][0], 1000 + '<');
    EXPECT_EQ(empty.ids[0][9], 0);

    // Korean syllables decompose into jamo beyond the table (-1) and past 128 scalars.
    std::string syllables;
    for (int i = 0; i < 57; ++i)
        syllables += "한";
    const std::vector<std::string> ko{"ko"}, texts{syllables};
    const auto encoded = processor.encode(texts, ko);
    EXPECT_EQ(std::accumulate(encoded.mask[0].begin(), encoded.mask[0].end(), 0.0f), 128.0f);
    // Index 4 is the first jamo after "<ko>". The 57 syllables give 171 jamo, so index 127 is
    // still one of them.
    EXPECT_EQ(encoded.ids[0][4], -1);
    EXPECT_EQ(encoded.ids[0][127], -1);

    const std::vector<std::string> upper{"EN"};
    const auto refused = testsupport::thrown<Supertonic3Error>([&] { processor.encode(hearts, upper); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->errorCase(), Supertonic3Error::Case::unsupportedLanguage);
    // One text with two languages is refused, as the lists must pair up.
    const std::vector<std::string> two{"en", "en"};
    EXPECT_EQ(testsupport::thrown<Supertonic3Error>([&] { processor.encode(hearts, two); })->stage(), "encode");
    // A length above the maximum is clamped: 5 fills the row of 3.
    EXPECT_EQ(Supertonic3UnicodeProcessor::mask(std::vector<std::int64_t>{2, 5}, 3),
              (std::vector<std::vector<float>>{{1, 1, 0}, {1, 1, 1}}));
}
