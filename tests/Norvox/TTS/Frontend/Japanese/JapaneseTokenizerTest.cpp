#include "Norvox/TTS/Frontend/Japanese/JapaneseTokenizer.hpp"
#include "tests/support/JapaneseDictionaryWriter.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using norvox::JapaneseTokenizer;
namespace tts = testsupport::tts;
constexpr std::int32_t kanji = 2, hiragana = 6, katakana = 7;

// Writes the dictionary, optionally patching char.bin's entry for some code points, and loads it.
JapaneseTokenizer tokenizerOf(const tts::JapaneseDictionarySpec& spec,
                              const std::vector<std::pair<char32_t, std::uint32_t>>& charPatches = {}) {
    const testsupport::TempHome home;
    tts::writeJapaneseDictionary(home.path(), spec);
    if (!charPatches.empty()) {
        auto bytes = tts::japaneseCharBytes(spec.categories);
        for (const auto& [scalar, packed] : charPatches)
            tts::patchU32(bytes, 4 + 32 * spec.categories.size() + 4 * std::size_t{scalar}, packed);
        tts::writeBytes(home.path() / "char.bin", bytes);
    }
    return JapaneseTokenizer(std::make_shared<const norvox::JapaneseMecabDictionary>(home.path()));
}

std::vector<std::string> surfaces(const std::vector<JapaneseTokenizer::Word>& words) {
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const auto& word : words)
        out.push_back(word.surface);
    return out;
}

TEST(JapaneseTokenizer, ReadsDictionaryWordsAcrossSpacesAndUnknownRuns) {
    const auto tokenizer = tokenizerOf(tts::sampleJapaneseDictionary());
    EXPECT_TRUE(tokenizer.tokenize("").empty());
    EXPECT_TRUE(tokenizer.tokenize(" \u3000\n").empty());
    const auto words = tokenizer.tokenize(" 今日 は\u3000天気 ");
    EXPECT_EQ(words, (std::vector<JapaneseTokenizer::Word>{
                         {"今日", "キョー", "キョウ", kanji, false},
                         {"は", "ワ", "ハ", hiragana, false},
                         {"天気", "テンキ", "テンキ", kanji, false},
                     }));
    EXPECT_EQ(tokenizer.tokenize("東京カレー"),
              (std::vector<JapaneseTokenizer::Word>{{"東京", "トーキョー", "トウキョウ", kanji, false},
                                                    {"カレー", "", "", katakana, true}}));
}

TEST(JapaneseTokenizer, CharacterWithNoWordAndNoTemplateLeavesNoPath) {
    auto spec = tts::sampleJapaneseDictionary();
    std::erase_if(spec.templates, [](const tts::JapaneseToken& t) { return t.surface == "SYMBOL"; });
    const auto tokenizer = tokenizerOf(spec);
    EXPECT_TRUE(tokenizer.tokenize("今日★").empty());
    EXPECT_EQ(surfaces(tokenizer.tokenize("今日")), std::vector<std::string>{"今日"});
}

TEST(JapaneseTokenizer, InvokeLetsUnknownWordsCompeteWithDictionaryWords) {
    for (const bool invoke : {false, true}) {
        auto spec = tts::sampleJapaneseDictionary();
        spec.words.push_back(
            {.surface = "ab", .left = 1, .right = 1, .cost = 3000, .feature = "名詞,エービー,エービー"});
        spec.categories[5].invoke = invoke; // ALPHA
        const auto words = tokenizerOf(spec).tokenize("abc");
        ASSERT_EQ(words.size(), invoke ? 1u : 2u) << invoke;
        EXPECT_EQ(words[0].isUnknown, invoke);
        EXPECT_EQ(words[0].surface, invoke ? "abc" : "ab");
    }
}

TEST(JapaneseTokenizer, GroupedCategoryProposesTheRunAndTheFirstLengths) {
    // Five katakana with unknownLength 2: a cheap dictionary word can follow an unknown word of
    // one or two characters, never of three, else the whole run wins.
    struct Case {
        const char* cheapWord;
        std::vector<std::string> expected;
    };
    for (const auto& c : std::vector<Case>{
             {"", {"アイウエオ"}},
             {"イウエオ", {"ア", "イウエオ"}},
             {"ウエオ", {"アイ", "ウエオ"}},
             {"エオ", {"アイウエオ"}},
         }) {
        auto spec = tts::sampleJapaneseDictionary();
        spec.categories[katakana].invoke = false;
        if (*c.cheapWord != '\0')
            spec.words.push_back({.surface = c.cheapWord, .left = 1, .right = 1, .cost = -500, .feature = "*"});
        EXPECT_EQ(surfaces(tokenizerOf(spec).tokenize("アイウエオ")), c.expected) << c.cheapWord;
    }
}

TEST(JapaneseTokenizer, CategoryIndexPastTheBitsProposesOneCharacter) {
    // é as category 18 with group and length 3: no category bit, so one character per word,
    // and the template of the name past the list is DEFAULT's.
    const std::uint32_t packed = 0x3FFFF | 18u << 18 | 3u << 26 | 1u << 30;
    const auto words = tokenizerOf(tts::sampleJapaneseDictionary(), {{U'é', packed}}).tokenize("ééé");
    ASSERT_EQ(surfaces(words), (std::vector<std::string>{"é", "é", "é"}));
    EXPECT_EQ(words[0].charType, 18);
    EXPECT_TRUE(words[0].isUnknown);
}

TEST(JapaneseTokenizer, TiesGoToTheNodeMadeFirstAndStarFieldsAreEmpty) {
    auto spec = tts::sampleJapaneseDictionary();
    spec.words.push_back({.surface = "今日", .left = 1, .right = 1, .cost = 100, .feature = "名詞,コンニチ,コンニチ"});
    spec.words.push_back({.surface = "明日", .left = 1, .right = 1, .cost = 100, .feature = "名詞,*,*"});
    const auto tokenizer = tokenizerOf(spec);
    // Two nodes for 今日 with equal totals: the first token, both as the end and as a predecessor.
    EXPECT_EQ(tokenizer.tokenize("今日")[0].pron, "キョー");
    EXPECT_EQ(tokenizer.tokenize("今日は")[0].pron, "キョー");
    EXPECT_EQ(tokenizer.tokenize("明日"), (std::vector<JapaneseTokenizer::Word>{{"明日", "", "", kanji, false}}));
}

TEST(JapaneseTokenizer, ConnectionCostsSteerThePath) {
    // 日本 (right context 2) before 語: joining them costs `join`, so a dear join makes the
    // unknown-word 日本 (right context 1) the cheaper way to 語.
    for (const std::int16_t join : std::initializer_list<std::int16_t>{0, 2000}) {
        auto spec = tts::sampleJapaneseDictionary();
        spec.contexts = 3;
        spec.words[6].right = 2; // 日本
        spec.categories[kanji].invoke = true;
        spec.costs = {{{2, 1}, join}};
        const auto words = tokenizerOf(spec).tokenize("日本語");
        ASSERT_EQ(surfaces(words), (std::vector<std::string>{"日本", "語"})) << join;
        EXPECT_EQ(words[0].isUnknown, join != 0);
        EXPECT_FALSE(words[1].isUnknown);
    }
}

} // namespace
