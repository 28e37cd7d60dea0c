/*
 * Covers the steps that work on single syllables, from pinyin to bopomofo. The normalizer splits
 * written pinyin into a base and a tone, the erhua functions decide whether a 儿 belongs to the
 * syllable before it and fold it in, and the bopomofo map turns base, tone and erhua flag into
 * output text. The functions are called directly with small tables of cases. In a Syllable the
 * third value says that an ㄦ has been merged in, and the fourth marks an er that still waits to be
 * merged.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinBopomofoMap.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinErhua.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinPinyinNormalizer.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace pinyin = norvox::MandarinPinyinNormalizer;
namespace bopomofo = norvox::MandarinBopomofoMap;
namespace erhua = norvox::MandarinErhua;
using pinyin::Syllable;

TEST(MandarinPinyinNormalizer, ReadsToneMarks) {
    struct Case {
        const char* text;
        Syllable syllable;
    };
    // Without a tone mark the tone is 5, and ü is written v, so lǜ becomes lv with tone 4. A mark
    // given as a separate combining character counts like the composed letter. The capital Ā and
    // the digit in hao3 are not interpreted here and stay in the base.
    for (const auto& c : std::vector<Case>{
             {"zhōng", {"zhong", 1}},
             {"lǜ", {"lv", 4}},
             {"nü", {"nv", 5}},
             {"ma", {"ma", 5}},
             {"ha\u030Co", {"hao", 3}},
             {"Ā", {"Ā", 5}},
             {"hao3", {"hao3", 5}},
             {"ḿ", {"m", 2}},
             {"", {"", 5}},
         }) {
        EXPECT_EQ(pinyin::normalize(c.text), c.syllable) << c.text;
    }
}

TEST(MandarinPinyinNormalizer, ReadsOnlyWellFormedDigitForms) {
    struct Case {
        const char* text;
        std::optional<Syllable> syllable;
    };
    // A digit form needs letters followed by one digit from 1 to 5. Capitals are lowered, and ü
    // becomes v in either spelling. A tone mark together with a digit, a space or an apostrophe
    // makes the whole text invalid, and the answer is then no value instead of a guess.
    for (const auto& c : std::vector<Case>{
             {"hao3", Syllable{"hao", 3}},
             {"LÜ4", Syllable{"lv", 4}},
             {"lu\u03084", Syllable{"lv", 4}},
             {"ma5", Syllable{"ma", 5}},
             {"r5", Syllable{"r", 5}},
             {"hao", std::nullopt},
             {"hao0", std::nullopt},
             {"hao6", std::nullopt},
             {"3", std::nullopt},
             {"hǎo3", std::nullopt},
             {"hao 3", std::nullopt},
             {"xi'an1", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(pinyin::parseDigitForm(c.text), c.syllable) << c.text;
    }
}

TEST(MandarinBopomofoMap, EncodesSyllables) {
    struct Case {
        const char* base;
        int tone;
        bool erhua;
        std::optional<std::string> text;
    };
    // A syllable is its initial, its final and the tone digit: zh + ong + 1 gives ㄓ中1. The final i
    // depends on what precedes it: ㄧ in ni, ㄭ in zi, 十 in shi and ri. The ㄦ of a merged suffix
    // goes before the tone, as in ㄏ穵ㄦ1. Tones 0 and 6 add no digit, and a base the tables cannot
    // spell, such as ng, gives no value.
    for (const auto& c : std::vector<Case>{
             {"zhong", 1, false, "ㄓ中1"},   {"ni", 3, false, "ㄋㄧ3"},      {"hao", 3, false, "ㄏㄠ3"},
             {"zi", 4, false, "ㄗㄭ4"},      {"shi", 4, false, "ㄕ十4"},     {"ri", 4, false, "ㄖ十4"},
             {"yuan", 2, false, "元2"},      {"wo", 3, false, "我3"},        {"yi", 1, false, "ㄧ1"},
             {"er", 2, false, "ㄦ2"},        {"lv", 4, false, "ㄌㄩ4"},      {"jue", 2, false, "ㄐ月2"},
             {"xun", 4, false, "ㄒ云4"},     {"dui", 4, false, "ㄉ为4"},     {"lun", 2, false, "ㄌ文2"},
             {"liu", 2, false, "ㄌ又2"},     {"hua", 1, true, "ㄏ穵ㄦ1"},    {"m", 2, false, "ㄇ2"},
             {"ma", 0, false, "ㄇㄚ"},       {"ma", 6, false, "ㄇㄚ"},       {"ng", 2, false, std::nullopt},
             {"hm", 5, false, std::nullopt}, {"yo", 1, false, std::nullopt}, {"", 1, false, std::nullopt},
         }) {
        EXPECT_EQ(bopomofo::encode(c.base, c.tone, c.erhua), c.text) << c.base << c.tone;
    }
    // Fixes the table sizes, so an entry lost or added by accident shows up even if no case above
    // uses it.
    EXPECT_EQ(bopomofo::initialMap().size(), 21u);
    EXPECT_EQ(bopomofo::finalMap().size(), 38u);
    EXPECT_EQ(bopomofo::allowedPunctuation().size(), 15u);
}

std::vector<std::string> chars(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(MandarinErhua, DecidesSuffixesByTheWordLists) {
    struct Case {
        std::vector<std::string> word, preceding;
        bool suffix;
    };
    // In 女儿 and 婴幼儿 the 儿 is a full syllable, so they are refused although they end like 小院儿. When
    // 儿 is a word by itself, the characters before it decide: after 有一点 it is a suffix, after 花 it
    // is not. The traditional 兒 is accepted as well.
    for (const auto& c : std::vector<Case>{
             {chars({"小", "院", "儿"}), {}, true},
             {chars({"女", "儿"}), {}, false},
             {chars({"婴", "幼", "儿"}), {}, false},
             {chars({"儿"}), {}, false},
             {chars({"儿"}), chars({"花"}), false},
             {chars({"儿"}), chars({"有", "一", "点"}), true},
             {chars({"玩", "兒"}), {}, true},
             {chars({"花", "兒"}), {}, false},
             {chars({"玩"}), {}, false},
             {{}, {}, false},
         }) {
        EXPECT_EQ(erhua::isSuffix(c.word, c.preceding), c.suffix) << c.word.size();
    }
}

TEST(MandarinErhua, MergesFlaggedSuffixesIntoTheSyllableBefore) {
    // The er disappears and hua takes over the erhua flag but keeps its own tone 1; the 5 of the
    // suffix is lost.
    std::vector<Syllable> flower{{"hua", 1}, {"er", 5, false, true}};
    erhua::merge(flower);
    EXPECT_EQ(flower, (std::vector<Syllable>{{"hua", 1, true}}));

    // Nothing stands before the first er, and what stands before the second is itself an er, so
    // both stay.
    std::vector<Syllable> twice{{"er", 2, false, true}, {"er", 5, false, true}};
    erhua::merge(twice);
    EXPECT_EQ(twice.size(), 2u);

    // The base er alone is not enough: without the flag set beforehand the syllable is left as it
    // is.
    std::vector<Syllable> unflagged{{"hua", 1}, {"er", 2}};
    erhua::merge(unflagged);
    EXPECT_EQ(unflagged.size(), 2u);

    // Two suffixes in one run each merge into their own syllable.
    std::vector<Syllable> run{{"yi", 1}, {"dian", 3}, {"er", 5, false, true}, {"wan", 2}, {"er", 5, false, true}};
    // Five syllables shrink to three in place, so the second suffix has to find wan even though
    // the earlier removal has moved everything after it forward.
    erhua::merge(run);
    EXPECT_EQ(run, (std::vector<Syllable>{{"yi", 1}, {"dian", 3, true}, {"wan", 2, true}}));
}

} // namespace
