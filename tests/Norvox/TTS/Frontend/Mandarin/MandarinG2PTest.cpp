/*
 * Runs Mandarin text through MandarinG2P end to end and compares the exact bopomofo string that
 * comes back. Each pipeline starts from a small dictionary that is serialised to bytes and parsed
 * again. The plain tests use that dictionary with an empty or a small custom lexicon, while the
 * fixture tests add a fake polyphone model loaded from a bundle in a temporary home. Errors are
 * compared by message, and warnings through a log capture created before the call that should log
 * them.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinG2P.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/MandarinG2pwFakes.hpp"
#include "tests/support/MandarinResourceWriter.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using norvox::MandarinG2P;
namespace tts = testsupport::tts;

// The fixture dictionary, written with the file writers and read back through the parsers.
norvox::MandarinPinyinDict fixtureDictionary() {
    // The order of the readings counts: without a model decision the first one is used, so a lone
    // 行 comes out as xíng (ㄒ应2) although háng is listed too.
    const auto singles = tts::pinyinSinglesBytes({
        {U'你', {"nǐ"}},
        {U'好', {"hǎo", "hào"}},
        {U'一', {"yī"}},
        {U'不', {"bù"}},
        {U'儿', {"ér"}},
        {U'花', {"huā"}},
        {U'行', {"xíng", "háng"}},
        {U'为', {"wéi", "wèi"}},
        {U'长', {"cháng", "zhǎng"}},
        {U'去', {"qù"}},
        {U'嗯', {"ńg"}},
    });
    // 银, 北, 京, 小 and 院 have no entry among the single characters, so their readings come from
    // these phrases. 世 and 界 are in neither table, which is why the tests expect 世界 to be copied
    // as text.
    const auto phrases = tts::pinyinPhrasesBytes({
        {"银行", {"yín", "háng"}},
        {"北京", {"běi", "jīng"}},
        {"小院儿", {"xiǎo", "yuàn", "ér"}},
    });
    return {norvox::MandarinPinyinDict::parsePhrases(phrases), norvox::MandarinPinyinDict::parseSingles(singles)};
}

// The phonemes are thrown away because only the error message matters to the callers.
std::string phonemizeFailure(const MandarinG2P& g2p, const std::string& text) {
    return testsupport::failureOf<norvox::KokoroAneError>([&] { (void)g2p.phonemize(text); });
}

TEST(MandarinG2P, ReadsRunsWithSandhiPunctuationAndCopiedText) {
    const MandarinG2P g2p(fixtureDictionary(), norvox::MandarinCustomLexicon::empty());
    struct Case {
        const char* text;
        const char* phonemes;
    };
    // A run of syllables is the unit for tone changes: 你好 turns 3 3 into 2 3, but the space in "你
    // 好" splits the run and both keep tone 3. In 小院儿 the ㄦ goes into the syllable before it, ahead
    // of its tone (元ㄦ4), whereas 花儿 keeps ㄦ2 as a syllable of its own.
    for (const auto& c : std::vector<Case>{
             {"你 好", "ㄋㄧ3 ㄏㄠ3"},
             {"你好", "ㄋㄧ2ㄏㄠ3"},
             {"  你好，世界。\n", "ㄋㄧ2ㄏㄠ3,世界."},
             {"iPhone《é》", "iPhone《é》"},
             {"。", "."},
             {"行", "ㄒ应2"},
             {"银行", "阴2ㄏㄤ2"},
             {"北京2", "ㄅㄟ3ㄐ应1二"},
             {"不为", "ㄅㄨ4为2"},
             {"小院儿", "ㄒ要3元ㄦ4"},
             {"儿", "ㄦ2"},
             {"。儿", ".ㄦ2"},
             {"花儿", "ㄏ穵1ㄦ2"},
         }) {
        EXPECT_EQ(g2p.phonemize(c.text), c.phonemes) << c.text;
    }
}

TEST(MandarinG2P, FailsOnBlankTextAndWhenNothingIsRendered) {
    const MandarinG2P g2p(fixtureDictionary(), norvox::MandarinCustomLexicon::empty());
    for (const auto* blank : {"", "   ", " \n\t\r\n "})
        EXPECT_EQ(phonemizeFailure(g2p, blank), "KokoroAne input processing failed: (empty input)");
    // 嗯 reads ńg, which has no bopomofo form. Next to 你 it is dropped with a log line and the rest
    // is still returned; alone it leaves nothing to return, and the call fails.
    testsupport::LogCapture log;
    EXPECT_EQ(g2p.phonemize("你嗯"), "ㄋㄧ3");
    EXPECT_TRUE(log.contains("Mandarin G2P dropped untranslatable syllable 'ng2'"));
    EXPECT_EQ(phonemizeFailure(g2p, "嗯"),
              "KokoroAne input processing failed: Mandarin G2P produced no phonemes for input '嗯'");
}

TEST(MandarinG2P, CustomLexiconWordsComeFirstButNeverAfterAsciiOrPunctuation) {
    // A plain token is a pinyin syllable with its tone digit, and a token after @ is copied
    // literally. The entries "A银" and ",你" begin with ASCII or punctuation and are there to show
    // that they do not match.
    MandarinG2P g2p(fixtureDictionary(),
                    norvox::MandarinCustomLexicon::parse("银行 yin2 xing2\nA银 a1\n,你 @ㄋ\n花 @ㄏ穵 hua1 @ㄦ"));
    EXPECT_EQ(g2p.phonemize("去银行"), "ㄑㄩ4阴2ㄒ应2");
    // Consecutive tokens of one kind form one segment: a literal, a syllable run, a literal.
    EXPECT_EQ(g2p.phonemize("花"), "ㄏ穵ㄏ穵1ㄦ");
    EXPECT_EQ(g2p.phonemize("A银行"), "A阴2ㄒ应2"); // "A银" never matches
    // A match of ",你" would give the bare literal ㄋ. The full ㄋㄧ3 shows that 你 was read by itself
    // after the punctuation.
    EXPECT_EQ(g2p.phonemize("，你"), ",ㄋㄧ3");
    // The new lexicon takes effect on the same object: with the entry for 银行 gone, the phrase
    // dictionary's háng replaces xing2.
    g2p.setCustomLexicon(norvox::MandarinCustomLexicon::empty());
    EXPECT_EQ(g2p.phonemize("去银行"), "ㄑㄩ4阴2ㄏㄤ2");
}

class MandarinG2PModelTest : public ::testing::Test {
protected:
    // Labels ㄏㄤˊ 0, ㄒㄧㄥˊ 1, ㄓㄤˇ 2, ㄔㄤˊ 3, ㄨㄟˊ 4, ㄨㄟˋ 5; vocabulary ids as listed, so the
    // fake picks (9 + [SEP] 3) % 6 = 0 for a lone 行: ㄏㄤˊ.
    MandarinG2P pipeline(tts::G2pwFakeMode mode) {
        // The counter gives each pipeline a directory of its own, so one test can hold a working
        // and a failing model together. The 6 has to equal the number of distinct readings in the
        // catalog below, because the fake's pick is a label index below it.
        const auto bundle = tts::writeG2pwModel(home_.path() / std::to_string(++bundles_), 6, mode);
        std::unordered_map<std::string, std::int32_t> vocab;
        std::int32_t id = 0;
        // Ids follow list order, which puts [SEP] at 3 and 行 at 9. A token inserted before either
        // one shifts its id and changes the label the fake picks.
        for (const auto* token : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "你", "好", "一", "不", "银", "行", "为", "长",
                                  "花", "儿", "北", "京"})
            vocab[token] = id++;
        auto model = std::make_shared<norvox::MandarinG2pwModel>(
            platform::coreml::MLModel::load(bundle), norvox::MandarinBertTokenizer(std::move(vocab)),
            norvox::MandarinPolyphoneCatalog("为 ㄨㄟˊ\n为 ㄨㄟˋ\n长 ㄔㄤˊ\n长 ㄓㄤˇ\n行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n"));
        return MandarinG2P(fixtureDictionary(), norvox::MandarinJiebaHmm(tts::sampleJiebaTables()), std::move(model));
    }

    testsupport::TempHome home_;
    int bundles_ = 0;
};

TEST_F(MandarinG2PModelTest, ModelDecidesLoneCharactersOnlyAndFailureKeepsTheDictionaryPick) {
    const auto g2p = pipeline(tts::G2pwFakeMode::pick);
    EXPECT_EQ(g2p.phonemize("行"), "ㄏㄤ2");
    EXPECT_EQ(g2p.phonemize("银行"), "阴2ㄏㄤ2");
    // A decision is copied as it stands: no sandhi with the third tone before it.
    EXPECT_EQ(g2p.phonemize("你行"), "ㄋㄧ3ㄏㄤ2");

    // Without a usable prediction 行 goes back to the dictionary's first reading, xíng, and the
    // failure is logged once instead of reaching the caller.
    const auto failing = pipeline(tts::G2pwFakeMode::fail);
    testsupport::LogCapture log;
    EXPECT_EQ(failing.phonemize("行"), "ㄒ应2");
    EXPECT_EQ(log.messagesContaining("g2pW disambiguation failed (").size(), 1u);
    EXPECT_TRUE(log.contains("\u2014 falling back to dict pick"));
    // The warning from the call above would otherwise still be in the capture and break the check
    // for an empty list.
    log.clear();
    // 好 is polyphonic but not in the catalog: no prediction is made, so nothing fails.
    EXPECT_EQ(failing.phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
    EXPECT_TRUE(log.messagesContaining("g2pW disambiguation failed").empty());
}

TEST_F(MandarinG2PModelTest, ConcurrentCallsShareOneModel) {
    const auto g2p = pipeline(tts::G2pwFakeMode::pick);
    // Sized before any thread starts, so each thread writes its own element and the vector never
    // moves under them. The results are read only after every join.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                results[t] = g2p.phonemize("行为长");
        });
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results)
        EXPECT_EQ(result, results.front());
}

TEST(MandarinG2P, LooksLikeHanzi) {
    // One hanzi anywhere in the text is enough. 〇 lies outside the main ideograph block and
    // U+20000 takes four bytes in UTF-8, yet both count; the full stop 。 does not.
    for (const auto& [text, hanzi] : std::vector<std::pair<std::string, bool>>{
             {"abc中", true}, {"〇", true}, {"\U00020000", true}, {"abc", false}, {"。", false}, {"", false}})
        EXPECT_EQ(MandarinG2P::looksLikeHanzi(text), hanzi) << text;
}

} // namespace
