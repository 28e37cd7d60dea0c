/*
 * Covers the choice between several readings of a character, piece by piece. The catalog turns
 * lines of character and bopomofo into numbered labels and lists the candidates of each character;
 * the tokenizer turns characters into ids and remembers each one's position. The model joins the
 * two: it encodes the text, runs a prediction and picks the best label among the target's own
 * candidates. A fake model with a simple arithmetic rule stands in for the network, so every pick
 * can be worked out by hand.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinBertTokenizer.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinG2pwModel.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/MandarinG2pwFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using norvox::MandarinBertTokenizer;
using norvox::MandarinG2pwModel;
using norvox::MandarinPolyphoneCatalog;
namespace tts = testsupport::tts;
auto& files() { return platform::files::FileSystem::standard(); }

// Label numbers come from sorting the readings, not from these lines: ㄓㄤˇ 0, ㄔㄤˊ 1, ㄨㄟˊ 2, ㄨㄟˋ 3.
// The candidates of 长 are therefore 1 and then 0, since ㄔㄤˊ is listed first.
const char* const fourReadings = "为 ㄨㄟˊ\n为 ㄨㄟˋ\n长 ㄔㄤˊ\n长 ㄓㄤˇ\n";

TEST(MandarinPolyphoneCatalog, SortsLabelsAndListsCandidatesInFileOrder) {
    EXPECT_TRUE(MandarinPolyphoneCatalog("# comment\n\n   \n# more\n").labels().empty());
    // Both texts must give the same catalog. The second one has tabs, runs of spaces, three kinds
    // of line end, a blank line and a repeated reading, which adds neither a label nor a second
    // candidate.
    for (const auto& text :
         {std::string(fourReadings), std::string("为\tㄨㄟˊ\r\n为   ㄨㄟˋ \r长 ㄔㄤˊ\n\n长 ㄓㄤˇ\n为 ㄨㄟˊ")}) {
        const MandarinPolyphoneCatalog catalog(text);
        EXPECT_EQ(catalog.chars(), (std::vector<std::string>{"为", "长"}));
        EXPECT_EQ(catalog.labels(), (std::vector<std::string>{"ㄓㄤˇ", "ㄔㄤˊ", "ㄨㄟˊ", "ㄨㄟˋ"}));
        EXPECT_EQ(*catalog.candidates("为"), (std::vector<std::int64_t>{2, 3}));
        EXPECT_EQ(*catalog.candidates("长"), (std::vector<std::int64_t>{1, 0}));
        EXPECT_EQ(catalog.charIndex().at("长"), 1);
    }
    const MandarinPolyphoneCatalog catalog(fourReadings);
    EXPECT_EQ(catalog.candidates("好"), nullptr);
    EXPECT_EQ(catalog.bopomofo(0), "ㄓㄤˇ");
    EXPECT_EQ(catalog.bopomofoDigitForm(0), "ㄓㄤ3");
    // A label outside the table gives no value, on either side of the range.
    EXPECT_FALSE(catalog.bopomofo(-1).has_value());
    EXPECT_FALSE(catalog.bopomofo(4).has_value());
    EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄓㄨㄥˋ"), "ㄓㄨㄥ4");
    EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄇㄚ˙"), "ㄇㄚ5");
    // Bopomofo writes the first tone without a mark, so a reading with none gets 1. Only empty
    // text stays without a digit.
    EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄇㄚ"), "ㄇㄚ1");
    EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(""), "");
}

TEST(MandarinPolyphoneCatalog, RefusesMalformedLines) {
    const std::string prefix = "POLYPHONIC_CHARS.txt parse error: ";
    // The message quotes the line after trimming: " 为 " is reported as '为'. The second case has
    // both columns but two characters in the first, and so gets a message of its own.
    for (const auto& row : std::vector<std::pair<std::string, std::string>>{
             {"为 ㄨㄟˊ\n 为 \n", "expected '<hanzi><sep><bopomofo>', got '为'"},
             {"为何 ㄨㄟˊ", "expected single hanzi in column 1, got '为何'"},
         }) {
        EXPECT_EQ(
            testsupport::failureOf<MandarinPolyphoneCatalog::LoadError>([&] { MandarinPolyphoneCatalog c(row.first); }),
            prefix + row.second);
    }
}

TEST(MandarinBertTokenizer, ReadsTheVocabularyLineByLine) {
    testsupport::TempHome home;
    const auto path = home.path() / "vocab.txt";
    // Each call overwrites the same file and returns a tokenizer read from it.
    const auto load = [&](const std::string& text) {
        platform::files::writeAtomically(path, text);
        return MandarinBertTokenizer::load(files(), path);
    };
    const auto four = load("[PAD]\n[UNK]\n[CLS]\n[SEP]\n");
    EXPECT_EQ(four.padId(), 0);
    EXPECT_EQ(four.unkId(), 1);
    EXPECT_EQ(four.clsId(), 2);
    EXPECT_EQ(four.sepId(), 3);
    EXPECT_EQ(four.vocab().size(), 4u);

    // The id is the line's position counted from 0, and blank lines count too: the empty token
    // gets 1, 好 first gets 2 and then 6 from the last line. Skipping blank lines would shift every
    // later id away from the numbers the model expects.
    const auto gaps = load("[PAD]\n\n好\r\n[UNK]\n[CLS]\n[SEP]\n好\n");
    EXPECT_EQ(gaps.vocab().at(""), 1);
    EXPECT_EQ(gaps.vocab().at("好"), 6); // the later line wins
    EXPECT_EQ(gaps.vocab().count("好\r"), 0u);

    EXPECT_EQ(testsupport::failureOf<MandarinBertTokenizer::LoadError>([&] { (void)load("[PAD]\n[UNK]\n[CLS]\n"); }),
              "BERT vocab is missing required special token '[SEP]'");
    EXPECT_EQ(testsupport::failureOf<MandarinBertTokenizer::LoadError>([&] { (void)load(""); }),
              "BERT vocab at " + path.string() + " is empty");
}

TEST(MandarinBertTokenizer, EncodesOneTokenPerCharacterWithinTheLength) {
    const MandarinBertTokenizer tokenizer(
        {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"你", 4}, {"好", 5}});
    // [CLS] comes first, so character i sits at position i + 1. The emoji is not in the vocabulary
    // and takes the [UNK] id 1, then [SEP] follows, and the padding after it has mask 0.
    const auto three = tokenizer.encode({"你", "好", "😀"}, 8);
    EXPECT_EQ(three, (MandarinBertTokenizer::Encoded{
                         {2, 4, 5, 1, 3, 0, 0, 0}, {1, 1, 1, 1, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 3}}));
    // [CLS] and [SEP] take two of the 512 places, which leaves 510 characters. The text is cut
    // before [SEP] is added, so the last id is still 3.
    const auto long_ = tokenizer.encode(std::vector<std::string>(600, "你"), 512);
    EXPECT_EQ(long_.tokenPositionForChar.size(), 510u);
    EXPECT_EQ(long_.inputIds.size(), 512u);
    EXPECT_EQ(long_.inputIds.back(), 3);
    EXPECT_EQ(long_.attentionMask.back(), 1);
}

class MandarinG2pwModelTest : public ::testing::Test {
protected:
    // Vocabulary ids: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, 你 4, 为 5, 长 6.
    MandarinG2pwModel model(tts::G2pwFakeMode mode, const std::string& catalogText = fourReadings) {
        // The 4 is the number of labels the fake scores and matches the four readings of the
        // default catalog. A new directory for each call lets one test build several models.
        const auto bundle = tts::writeG2pwModel(home_.path() / std::to_string(++bundles_), 4, mode);
        return MandarinG2pwModel(
            platform::coreml::MLModel::load(bundle),
            MandarinBertTokenizer(
                {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"你", 4}, {"为", 5}, {"长", 6}}),
            MandarinPolyphoneCatalog(catalogText), 8);
    }

    testsupport::TempHome home_;
    int bundles_ = 0;
};

TEST_F(MandarinG2pwModelTest, PicksTheBestCandidateOfEachTarget) {
    auto g2pw = model(tts::G2pwFakeMode::pick);
    // The fake picks (id at the target + id after it) % 4. 为 then [SEP]: 0, no candidate of 为
    // (2, 3), so its candidates tie at 0 and the first wins; likewise 长 then 为: 3, not among 长's
    // 1, 0. 为 then 长: 3, a candidate of 为.
    const std::vector<std::string> text{"长", "为", "长", "为", "你"};
    EXPECT_EQ(g2pw.disambiguate({"为"}, {0}), (std::map<std::int64_t, std::string>{{0, "ㄨㄟˊ"}}));
    // Only positions 0 and 1 get an answer. 你 at 4 is not in the catalog, and -1 and 9 lie outside
    // the text; such targets are left out of the result without an error.
    EXPECT_EQ(g2pw.disambiguate(text, {1, 0, 4, -1, 9}),
              (std::map<std::int64_t, std::string>{{0, "ㄔㄤˊ"}, {1, "ㄨㄟˋ"}}));
    // Seven characters with length 8 keep six: position 6 is cut off.
    EXPECT_TRUE(g2pw.disambiguate({"你", "你", "你", "你", "你", "你", "为"}, {6}).empty());
}

// An exception from the prediction passes through disambiguate to its caller. The fallback to the
// dictionary happens one level up, in MandarinG2P.
TEST_F(MandarinG2pwModelTest, FailuresEndTheCallButNoTargetsNeedNoPrediction) {
    auto failing = model(tts::G2pwFakeMode::fail);
    EXPECT_TRUE(failing.disambiguate({"为"}, {}).empty());
    EXPECT_THROW((void)failing.disambiguate({"为"}, {0}), std::exception);
    // Here the prediction itself succeeds but returns no logits, which is reported as an
    // InferenceError naming the absent output.
    auto silent = model(tts::G2pwFakeMode::noLogits);
    EXPECT_EQ(
        testsupport::failureOf<MandarinG2pwModel::InferenceError>([&] { (void)silent.disambiguate({"为"}, {0}); }),
        "g2pW model output 'logits' is missing");
}

} // namespace
