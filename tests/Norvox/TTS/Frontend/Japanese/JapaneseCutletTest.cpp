/*
 * Checks three separate text steps with literal inputs and outputs: one word with its category
 * into phonemes, half-width and katakana folding, and the test that tells ready-made phonemes from
 * ordinary text. The calls share no state, so a failing row points straight at its own input.
 */
#include "Norvox/TTS/Frontend/Japanese/JapaneseCutlet.hpp"
#include "Norvox/TTS/Frontend/Japanese/JapanesePhonemeText.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace cutlet = norvox::JapaneseCutlet;

TEST(JapaneseCutlet, ReadsKanaWithContractionsGeminatesNasalsAndMarks) {
    struct Case {
        const char* hira;
        const char* phonemes;
    };
    for (const auto& c : std::vector<Case>{
             {"きゃ", "kʲa"},
             {"きぇ", "kʲe"},
             {"ちぃ", "ʨi"}, // no table pair: the consonant, then the small kana's vowel
             {"かっか", "kaʔka"},
             {"かっ", "kaʔ"},
             {"さんま", "samma"},
             {"さんか", "saŋka"},
             {"さんにん", "saɲɲiɴ"},
             {"ほんだ", "honda"},
             {"らーめん", "ɾaːmeɴ"},
             {"いすゞ", "isɨzɨ"},
             {"すゝ", "sɨsɨ"},
             {"ゝか", "ka"},
             {"ゃか", "ka"},
             {"ヷ", "va"},
             {"々", ""},
         }) {
        // The kana goes in as surface and as reading, under category 6, so the result depends on
        // the kana rules alone. ん shows the context rule: m before ま, ŋ before か, ɲ before に, n
        // before だ and ɴ at the end of a word.
        EXPECT_EQ(cutlet::romajiWord({.surface = c.hira, .hira = c.hira, .charType = 6}), c.phonemes) << c.hira;
    }
}

TEST(JapaneseCutlet, SymbolsAsciiAndOtherCategories) {
    EXPECT_EQ(cutlet::romajiWord({.surface = "。", .hira = "", .charType = 3}), ".");
    EXPECT_EQ(cutlet::romajiWord({.surface = "★「", .hira = "", .charType = 3}), "★“");
    // An ASCII surface is returned as it stands, line break included, even though a reading is
    // given.
    EXPECT_EQ(cutlet::romajiWord({.surface = "Tokyo\r\n", .hira = "とうきょう", .charType = 6}), "Tokyo\r\n");
    EXPECT_EQ(cutlet::romajiWord({.surface = "漢", .hira = "かん", .charType = 2}), "");
}

TEST(JapaneseCutlet, FoldsHalfWidthFormsAndKatakana) {
    EXPECT_EQ(cutlet::foldingHalfWidthForms("ｶﾞｷﾞ。"), "ガギ。");
    // The full-width tilde becomes a wave dash just before a digit; before a letter it stays as it
    // was.
    EXPECT_EQ(cutlet::foldingHalfWidthForms("～5"), "〜5");
    EXPECT_EQ(cutlet::foldingHalfWidthForms("～a"), "～a");
    EXPECT_EQ(cutlet::foldingHalfWidthForms("ｱ～5ｲ"), "ア〜5イ");
    EXPECT_EQ(cutlet::katakanaToHiragana("ァカヶーヷヽ"), "ぁかゖーヷヽ");
}

TEST(JapanesePhonemeText, AcceptsOnlyThePhonemeAlphabet) {
    struct Case {
        const char* text;
        bool phonemes;
    };
    for (const auto& c : std::vector<Case>{
             {"kʲa ɕi, «ʔ»!", true},
             {"Hello, world.", true},
             {"ɾaːmeɴ — “ɕa”…", true},
             {"ᵝ‹×›", true},
             {"", false},
             {"ka 5", false},
             {"ka\tɕi", false},
             {"ka\nɕi", false},
             {"kaか", false},
             {"ka\u2028", false},
             {"\xC3", false},
         }) {
        // The check looks at characters, not at language, so plain English passes while a digit, a
        // tab or a cut-off UTF-8 sequence fails.
        EXPECT_EQ(norvox::JapanesePhonemeText::looksLikePrecomputedJapaneseIPA(c.text), c.phonemes) << c.text;
    }
}
