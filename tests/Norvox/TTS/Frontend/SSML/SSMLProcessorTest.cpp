/*
 * Checks how speech markup is turned into plain text plus phonetic overrides, each tied to a word
 * index. The helpers that split scalars, recognise emoji, sort overrides and count words are
 * tested on their own, then whole inputs go through process. Elements are applied from the right,
 * so a word index counts the words in the text before an element while the markup there is still
 * in place. The last tests fix which malformed elements stay as they are and that large inputs
 * remain cheap.
 */
#include "Norvox/TTS/Frontend/SSML/SSMLProcessor.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace norvox {
namespace {

TEST(SSMLProcessor, SplitsPhonemesIntoScalars) {
    EXPECT_TRUE(SSMLProcessor::scalarTokens("").empty());
    // A letter with a combining mark is two scalars; a scalar beyond the first plane is one.
    EXPECT_EQ(SSMLProcessor::scalarTokens("e\u0301\U0001D11E\u0259"),
              (std::vector<std::string>{"e", "\u0301", "\U0001D11E", "\u0259"}));
}

TEST(SSMLProcessor, EmojiTest) {
    // Digits, "#" and "*" count as emoji even without the keycap marks, and a sequence such as a
    // thumb with a skin tone counts as one too. The word counter relies on this for symbols that
    // are neither letters nor numbers.
    for (const char* yes :
         {"\U0001F600", "#", "*", "0", "9", "\u00A9", "\u00AE", "#\uFE0F\u20E3", "\U0001F44D\U0001F3FD"})
        EXPECT_TRUE(SSMLProcessor::isEmoji(yes)) << yes;
    for (const char* no : {"a", "-", " ", "", "\u00E9"})
        EXPECT_FALSE(SSMLProcessor::isEmoji(no)) << no;
}

// The two overrides at word 3 must keep their input order, "first" before "second", which an
// unstable sort would not promise.
TEST(SSMLProcessor, SortsOverridesStablyByWord) {
    std::vector<TtsPhoneticOverride> overrides{{3, {}, "first"}, {1, {}, "b"}, {3, {}, "second"}, {0, {}, "a"}};
    SSMLProcessor::sortOverrides(overrides);
    std::vector<std::string> order;
    order.reserve(overrides.size());
    for (const auto& item : overrides)
        order.push_back(std::to_string(item.wordIndex) + item.raw);
    EXPECT_EQ(order, (std::vector<std::string>{"0a", "1b", "3first", "3second"}));

    std::vector<TtsPhoneticOverride> none;
    SSMLProcessor::sortOverrides(none);
    EXPECT_TRUE(none.empty());
}

// An element lacking the attribute it needs keeps its tags and content, as do unknown tags and
// entities. In the nested row only the inner sub is replaced; the say-as around it stays as text.
TEST(SSMLProcessor, AppliesElementsAndKeepsOtherMarkup) {
    struct Case {
        const char* input;
        const char* text;
        std::vector<std::int64_t> wordIndices; // one per override
    };
    // Either quote character ends an attribute value, so "rock 'n' roll" is cut to "rock ". An
    // unknown interpret-as value drops the tags but keeps the content. Before the phoneme in the
    // "Doctor" row stand sub, alias, Doctor, Dr and sub, hence index 5.
    for (const auto& c : std::vector<Case>{
             {"Hello world", "Hello world", {}},
             {"a < b", "a < b", {}},
             {"<phoneme alphabet='ipa'>x</phoneme> <sub>WWW</sub> <say-as format='mdy'>1</say-as>",
              "<phoneme alphabet='ipa'>x</phoneme> <sub>WWW</sub> <say-as format='mdy'>1</say-as>",
              {}},
             {"<SUB ALIAS='World Wide Web'>WWW</SUB>", "World Wide Web", {}},
             {"<sub alias=\"rock 'n' roll\">x</sub>", "rock ", {}},
             {"<say-as interpret-as='characters'><sub alias='ab'>x</sub></say-as>",
              "<say-as interpret-as='characters'>ab</say-as>",
              {}},
             {"<speak>Hi &amp; bye</speak>", "<speak>Hi &amp; bye</speak>", {}},
             {"<sub alias='Doctor'>Dr.</sub> <phoneme ph='x'>y</phoneme>", "Doctor y", {5}},
             {"x<phoneme ph='a'>b</phoneme>", "xb", {0}},
             {"<say-as interpret-as='cardinal'>42</say-as> cats", "forty-two cats", {}},
             {"<say-as interpret-as='shout'>hey</say-as>", "hey", {}},
             // The right element is applied first, so the left one's markup still counts: a, phoneme,
             // ph, 'p', b, phoneme, don't.
             {"a <phoneme ph='p'>b</phoneme> don't <phoneme ph='q'>c</phoneme>", "a b don't c", {1, 7}},
             {"<phoneme ph='p'>one\ntwo</phoneme>", "one\ntwo", {0}},
         }) {
        const auto result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.text) << c.input;
        // Collecting the indices in the order returned also checks that overrides come out from
        // left to right, although the elements are applied from the right.
        std::vector<std::int64_t> indices;
        for (const auto& override : result.phoneticOverrides)
            indices.push_back(override.wordIndex);
        EXPECT_EQ(indices, c.wordIndices) << c.input;
    }
}

// One ph value is kept in three forms: raw as written, tokens split at spaces, and scalarTokens
// with one entry per Unicode scalar. "Say" is the one word in front of the element, so the index
// is 1.
TEST(SSMLProcessor, PhonemeOverridesCarryTheValueAndTheWord) {
    const auto tomato = SSMLProcessor::process("Say <phoneme alphabet='ipa' ph='təˈmeɪtoʊ'>tomato</phoneme> now");
    EXPECT_EQ(tomato.text, "Say tomato now");
    ASSERT_EQ(tomato.phoneticOverrides.size(), 1u);
    EXPECT_EQ(tomato.phoneticOverrides[0],
              (TtsPhoneticOverride{.wordIndex = 1,
                                   .scalarTokens = {"t", "ə", "ˈ", "m", "e", "ɪ", "t", "o", "ʊ"},
                                   .raw = "təˈmeɪtoʊ",
                                   .tokens = {"təˈmeɪtoʊ"},
                                   .word = "tomato"}));

    // Attribute names match in any case. The spoken text keeps the tab and spaces around the
    // content while the override's word is trimmed. The spaces in " k ə " separate the two tokens
    // but still count as scalars, which makes five.
    const auto spaced = SSMLProcessor::process("<phoneme PH=\" k ə \">\t word </phoneme>");
    EXPECT_EQ(spaced.text, "\t word ");
    ASSERT_EQ(spaced.phoneticOverrides.size(), 1u);
    EXPECT_EQ(spaced.phoneticOverrides[0].tokens, (std::vector<std::string>{"k", "ə"}));
    EXPECT_EQ(spaced.phoneticOverrides[0].scalarTokens.size(), 5u);
    EXPECT_EQ(spaced.phoneticOverrides[0].word, "word");

    // An empty ph value still yields an override: tokens falls back to the whole value as its
    // single entry, while scalarTokens has nothing to split.
    const auto empty = SSMLProcessor::process("<phoneme ph=''>w</phoneme>");
    ASSERT_EQ(empty.phoneticOverrides.size(), 1u);
    EXPECT_EQ(empty.phoneticOverrides[0].tokens, std::vector<std::string>{""});
    EXPECT_TRUE(empty.phoneticOverrides[0].scalarTokens.empty());
    // Only a space separates tokens; a tab stays inside one.
    EXPECT_EQ(SSMLProcessor::tokenizePhonemes("a\tb"), std::vector<std::string>{"a\tb"});
}

TEST(SSMLProcessor, CountsWordsOfLettersNumbersApostrophesAndEmoji) {
    // "tail" is glued to each prefix, so "Hello" runs on past the index and counts as 0, while
    // "Hello " is complete and counts as 1. A straight apostrophe belongs to the word, but the
    // curly one splits "it’s" into two.
    for (const auto& [prefix, words] : std::vector<std::pair<std::string, std::int64_t>>{{"Hello ", 1},
                                                                                         {"Hello", 0},
                                                                                         {"don't ", 1},
                                                                                         {"it\u2019s ", 2},
                                                                                         {"3 \U0001F600 # ", 3},
                                                                                         {"", 0},
                                                                                         {" - ", 0}})
        EXPECT_EQ(SSMLProcessor::countWordsBeforeIndex(prefix + "tail", prefix.size()), words) << prefix;
}

TEST(SSMLProcessor, ThousandsOfElementsCountTheMarkupOfTheOnesBefore) {
    // Each element in front is still markup when an element is applied: five words apiece
    // ("phoneme", "ph", "a", "w", "phoneme"; "sub", "alias", "x", "y", "sub"). 8,000 elements
    // are applied in linear time.
    std::string text, expected;
    for (int i = 0; i < 4000; ++i) {
        text += "<phoneme ph='a'>w</phoneme> <sub alias='x'>y</sub> ";
        expected += "w x ";
    }
    const auto result = SSMLProcessor::process(text);
    EXPECT_EQ(result.text, expected);
    ASSERT_EQ(result.phoneticOverrides.size(), 4000u);
    // A phoneme and a sub form one round of ten words, so the override of round i sits at index 10
    // * i; round 3 gives 30.
    for (std::size_t i = 0; i < result.phoneticOverrides.size(); ++i)
        ASSERT_EQ(result.phoneticOverrides[i].wordIndex, static_cast<std::int64_t>(10 * i)) << i;
}

TEST(SSMLProcessor, ElementsAreFoundAsThePatternsFindThem) {
    struct Case {
        std::string text, result;
    };
    // Tag names match without regard to case, including the long s that folds to "s". Content may
    // hold ">" but not another tag, so the phoneme followed by "</sub>" stays as text and the
    // later one is applied. A closing tag without its ">" closes nothing.
    for (const auto& [text, result] : std::vector<Case>{
             // The first start before a ">" wins; its attributes run over the later start.
             {"<phoneme a <phoneme ph='b'>x</phoneme>", "x"},
             {"<SUB alias='a'>b</Sub> and <\u017Fub alias='c'>d</\u017Fub>", "a and c"},
             {"<phoneme ph='a'>x > y</phoneme>!", "x > y!"},
             {"<phoneme ph='a'>x</sub> <phoneme ph='b'>y</phoneme>", "<phoneme ph='a'>x</sub> y"},
             {">> <sub alias='a'>b</sub>> <<sub alias='c'>d</sub><sub alias='e'>f</sub>", ">> a> <ce"},
             {"<sub\nalias='a'>b\nc</sub> <sub >x</sub> <sub alias='d'>e</sub",
              "a <sub >x</sub> <sub alias='d'>e</sub"},
         }) {
        EXPECT_EQ(SSMLProcessor::process(text).text, result) << text;
    }
    // 20,000 elements never closed (320 KB) are searched in linear time.
    std::string unclosed;
    for (int i = 0; i < 20'000; ++i)
        unclosed += "<phoneme ph='a' ";
    // The ">" of the sub is the first one any of the unclosed phonemes can reach, and what follows
    // it is not a phoneme's closing tag. They therefore stay as text, and the search must still
    // find the sub among them.
    const auto processed = SSMLProcessor::process(unclosed + "<sub alias='z'>q</sub>");
    EXPECT_EQ(processed.text, unclosed + "z");
    EXPECT_TRUE(processed.phoneticOverrides.empty());
}

} // namespace
} // namespace norvox
