/*
 * Runs the whole path from Japanese text to phonemes against a small dictionary written to disk,
 * with a word list that decides which neighbouring words are joined. The fixture's loader writes
 * both and builds the converter from them, so a test can compare the same text under different
 * lists. Failures are checked in two places: at conversion for text without phonemes, and at
 * construction for an unreadable word list.
 */
#include "Norvox/TTS/Frontend/Japanese/JapaneseG2P.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Frontend/Japanese/JapaneseCutlet.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/JapaneseDictionaryWriter.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using norvox::JapaneseG2P;
namespace tts = testsupport::tts;

// The sample dictionary and a word list in a folder of the temporary home.
class JapaneseG2PTest : public ::testing::Test {
protected:
    // The counter gives each call a folder of its own (ja1, ja2), so one test can load two word
    // lists without the second overwriting the first.
    JapaneseG2P load(const std::string& wordList) {
        const auto folder = home_.path() / ("ja" + std::to_string(++folders_));
        tts::writeJapaneseDictionary(folder, tts::sampleJapaneseDictionary());
        platform::files::writeAtomically(folder / "ja_words.txt", wordList);
        return JapaneseG2P(folder, platform::files::FileSystem::standard());
    }

    testsupport::TempHome home_;
    int folders_ = 0;
};

TEST_F(JapaneseG2PTest, PhonemizesWithSpacingPunctuationAndNumbers) {
    const auto g2p = load("日本語\n");
    struct Case {
        const char* text;
        const char* phonemes;
    };
    for (const auto& c : std::vector<Case>{
             {"今日は天気", "kʲoː βa teŋkʲi"},
             {"今日 Tokyo  天気", "kʲoː Tokyo teŋkʲi"},
             {"今日。天気", "kʲoː. teŋkʲi"},
             {"「今日」は", "“kʲoː” βa"},
             {"（今日）", "«kʲoː»"},
             {"言って", "iʔte"},
             {"学校", "ɡaʔkoː"},
             {"2024", "ɲiseɲɲiʥɨɯjoɴ"},
             {"3〜5", "saŋkaɾa ɡo"},
             {"日本語", "ɲihoŋɡo"},
             {"日本 語", "ɲihoŋɡo"},
         }) {
        EXPECT_EQ(g2p.phonemize(c.text), c.phonemes) << c.text;
    }
    // Without the list entry the text stays two words, 日本 and 語. Joined, they are read as one,
    // which also turns the final ɴ into ŋ before ɡ.
    EXPECT_EQ(load("").phonemize("日本語"), "ɲihoɴ ɡo");
}

TEST_F(JapaneseG2PTest, GroupsTheLongestListedSpanAlongALongRunOfWords) {
    // One run of 3,000 words of one type: each group is the longest listed span from its first
    // word, and finding it costs no more for the thousandth group than for the first.
    const auto g2p = load("日本語\n日本語学校\n");
    std::string text, phonemes;
    for (int i = 0; i < 1000; ++i) {
        text += "日本語";
        phonemes += (phonemes.empty() ? "" : " ") + std::string("ɲihoŋɡo");
    }
    EXPECT_EQ(g2p.phonemize(text), phonemes);
    // 日本語 is listed too, but the longer 日本語学校 wins from the same first word. The 日本 left over
    // starts no listed span and stands alone.
    EXPECT_EQ(g2p.phonemize("日本語学校日本"), "ɲihoŋɡoɡaʔkoː ɲihoɴ");
}

TEST_F(JapaneseG2PTest, BlankOrSilentTextFails) {
    const auto g2p = load("日本語\n");
    EXPECT_EQ(testsupport::failureOf<norvox::KokoroAneError>([&] { (void)g2p.phonemize(" \n\u3000\t"); }),
              "KokoroAne input processing failed: Japanese G2P received empty text.");
    // Text that isn't blank but yields no phonemes has its own message, which quotes the input
    // untrimmed.
    EXPECT_EQ(testsupport::failureOf<norvox::KokoroAneError>([&] { (void)g2p.phonemize(" 鬱\n"); }),
              "KokoroAne input processing failed: Japanese G2P produced no phonemes for ' 鬱\n'.");
}

TEST_F(JapaneseG2PTest, WordListLinesAreTrimmedAndSplitAtEveryLineBreak) {
    // CR LF, an empty line, U+2028, a lone CR and U+0085 all occur here. Empty lines must leave no
    // entry, or the set would hold more than these four words.
    const auto g2p = load(" 日本語\t\r\n\n東京\u2028語\r今日\u0085 \n");
    EXPECT_EQ(g2p.dictionaryWords(), (std::unordered_set<std::string>{"日本語", "東京", "語", "今日"}));

    const auto folder = home_.path() / "bad";
    tts::writeJapaneseDictionary(folder, tts::sampleJapaneseDictionary());
    // These are the first two bytes of the three-byte character 日, so the list isn't valid UTF-8
    // and construction has to throw.
    tts::writeBytes(folder / "ja_words.txt", {0xE6, 0x97});
    const auto error = testsupport::thrown<platform::PlatformError>(
        [&] { JapaneseG2P unused(folder, platform::files::FileSystem::standard()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), platform::ErrorDomain::cocoa);
}

TEST(JapaneseCutletNormalize, ReadsNumbersAndWaveDashesAndFoldsForms) {
    namespace cutlet = norvox::JapaneseCutlet;
    struct Case {
        const char* text;
        const char* normalized;
    };
    for (const auto& c : std::vector<Case>{
             {"2024年", " にせんにじゅうよん年"},
             {"3〜5", " さんから ご"},
             {"３～５", " さんから ご"},
             {"〜a", "〜a"},
             {"1.5", " いち. ご"},
             {"ㇰㇹ", "クホ"},
             {"ｶﾞ", "ガ"},
             {"", ""},
         }) {
        // Each number is read with a space before it. 3〜5 turns the dash into から, while 1.5 is
        // read as two numbers around the point.
        EXPECT_EQ(cutlet::normalize(c.text), c.normalized) << c.text;
    }
}

} // namespace
