/*
 * Checks a custom pronunciation lexicon from text to lookup. Lines are parsed into words with
 * syllable or bopomofo tokens, bad input is refused with a message naming the word or line, and
 * the resulting lexicon is searched for the longest word at a position or merged with another.
 * Loading from a file adds a UTF-8 check in front of the same parsing.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinCustomLexicon.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "platform/core/Files.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using norvox::MandarinCustomLexicon;
using Token = MandarinCustomLexicon::Token;
using Syllable = norvox::MandarinPinyinNormalizer::Syllable;

// Gives the message of the error thrown by parsing, so a table row can hold the bad text beside
// its expected wording.
std::string parseFailure(const std::string& text) {
    return testsupport::failureOf<norvox::KokoroAneError>([&] { (void)MandarinCustomLexicon::parse(text); });
}

std::string refused(const std::string& message) {
    return "KokoroAne input processing failed: MandarinCustomLexicon: " + message;
}

TEST(MandarinCustomLexicon, ParsesWordsWithSyllableAndPhonemeTokens) {
    const auto empty = MandarinCustomLexicon::parse("\n  \t\n# a comment\n   # another\n");
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.maxKeyCharCount(), 0);

    const auto bank = MandarinCustomLexicon::parse("银行 yin2 hang2");
    EXPECT_EQ(bank.entries().at("银行"),
              (std::vector<Token>{Token::ofSyllable({"yin", 2}), Token::ofSyllable({"hang", 2})}));
    // Spaces and tabs around and between the parts carry no meaning, so this must equal the tidy
    // version.
    EXPECT_EQ(MandarinCustomLexicon::parse("  银行\tyin2   hang2 \t\n"), bank);

    // An @ marks a bopomofo token that is kept as written; other tokens are split into a base and
    // a tone digit. Upper case is folded, and lü and lv give the same syllable.
    const auto mixed = MandarinCustomLexicon::parse("重庆 @ㄔㄨㄥ2 qing4\n好 HAO3\n绿 lü4\n律 lv4\n中 @中1");
    EXPECT_EQ(mixed.entries().at("重庆"),
              (std::vector<Token>{Token::ofBopomofo("ㄔㄨㄥ2"), Token::ofSyllable({"qing", 4})}));
    EXPECT_EQ(mixed.entries().at("好"), std::vector<Token>{Token::ofSyllable({"hao", 3})});
    EXPECT_EQ(mixed.entries().at("绿"), mixed.entries().at("律"));
    EXPECT_EQ(mixed.count(), 5u);
    // The length counts characters, not bytes: 重庆 is 2, though it takes 6 bytes in UTF-8. The
    // comment-only text above gives 0.
    EXPECT_EQ(mixed.maxKeyCharCount(), 2);
}

TEST(MandarinCustomLexicon, RefusesBadLinesAndTokensNamingThem) {
    struct Case {
        const char* text;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {"# one\n\n  行  \n", "line 3 has no tokens: '行'"},
             {"好 hao3\n你 ni3\n\n好 hao4 @@\n", "duplicate word '好' on line 4"},
             {"好 hao0", "'好' has invalid pinyin token 'hao0' (expected base+tone-digit, e.g. 'zi4')"},
             {"好 hao", "'好' has invalid pinyin token 'hao' (expected base+tone-digit, e.g. 'zi4')"},
             {"西安 xi'an1", "'西安' has invalid pinyin token 'xi'an1' (expected base+tone-digit, e.g. 'zi4')"},
             {"好 hǎo3", "'好' has invalid pinyin token 'hǎo3' (expected base+tone-digit, e.g. 'zi4')"},
             {"嗯 ng2", "'嗯' token 'ng2' parsed but MandarinBopomofoMap can't encode it"},
             {"A @ABC", "'A' bopomofo token contains char 'A' that is not in the v1.1-zh vocab"},
             {"你 @ㄋㄧ3。", "'你' bopomofo token contains char '。' that is not in the v1.1-zh vocab"},
             {"你 @", "'你' has a bare '@' token"},
         }) {
        EXPECT_EQ(parseFailure(c.text), refused(c.message)) << c.text;
    }
    // Building from ready-split texts reaches cases that parsing can't produce, since splitting a
    // line at whitespace leaves neither an empty word nor an empty token.
    EXPECT_EQ(testsupport::failureOf<norvox::KokoroAneError>([] {
                  (void)MandarinCustomLexicon::fromTokenTexts({{"", {"a1"}}});
              }),
              refused("empty word"));
    EXPECT_EQ(testsupport::failureOf<norvox::KokoroAneError>([] {
                  (void)MandarinCustomLexicon::fromTokenTexts({{"好", {}}});
              }),
              refused("'好' has no tokens"));
    EXPECT_EQ(testsupport::failureOf<norvox::KokoroAneError>([] {
                  (void)MandarinCustomLexicon::fromTokenTexts({{"好", {""}}});
              }),
              refused("'好' has an empty token"));
}

TEST(MandarinCustomLexicon, LongestMatchAndMerge) {
    const auto lexicon = MandarinCustomLexicon::parse("北京 bei3 jing1\n北京大学 bei3 jing1 da4 xue2");
    const std::vector<std::string> text{"北", "京", "大", "学", "生"};
    const auto hit = lexicon.longestMatch(text, 0);
    ASSERT_TRUE(hit.has_value());
    // The first part of a hit is how many characters it covers, the second its tokens. Both words
    // match at 0, and the four characters of 北京大学 beat the two of 北京.
    EXPECT_EQ(hit->first, 4u);
    EXPECT_EQ(hit->second->size(), 4u);
    EXPECT_FALSE(lexicon.longestMatch(text, 1).has_value());
    // Index 5 is one past the last character, and must give no match instead of reading beyond the
    // text.
    EXPECT_FALSE(lexicon.longestMatch(text, 5).has_value());
    EXPECT_FALSE(MandarinCustomLexicon::empty().longestMatch(text, 0).has_value());

    const MandarinCustomLexicon mine({{"a", {Token::ofBopomofo("x")}}});
    const MandarinCustomLexicon theirs({{"a", {Token::ofBopomofo("y")}}, {"b", {Token::ofBopomofo("z")}}});
    // On a shared word the argument wins: "a" takes y, and "b" is added. Nothing of the first
    // lexicon remains, so the result equals the second.
    EXPECT_EQ(mine.merged(theirs), theirs);
}

TEST(MandarinCustomLexicon, LoadRefusesInvalidUtf8NamingThePath) {
    testsupport::TempHome home;
    const auto path = home.path() / "lexicon.txt";
    // The byte 0xFF can't occur in UTF-8. The good line before it doesn't help: the whole file is
    // refused, not just the bad part.
    platform::files::writeAtomically(path, std::string("好 hao3\n\xFF"));
    EXPECT_EQ(testsupport::failureOf<norvox::KokoroAneError>(
                  [&] { (void)MandarinCustomLexicon::load(platform::files::FileSystem::standard(), path); }),
              refused("file is not valid UTF-8 at " + path.string()));
    platform::files::writeAtomically(path, std::string("好 hao3\n"));
    EXPECT_EQ(MandarinCustomLexicon::load(platform::files::FileSystem::standard(), path).count(), 1u);
}

} // namespace
