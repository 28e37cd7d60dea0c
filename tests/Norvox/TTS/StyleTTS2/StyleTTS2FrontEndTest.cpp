/*
 * Checks the path from text to token ids: a cleaner that turns phoneme characters into symbol ids,
 * and a phonemizer that turns words into those characters. The phonemizer fixture builds its
 * subject from small hand-written lexicons and a scripted word model, which notes each word it is
 * asked for. The tests can therefore tell which source answered, from the output, the noted words
 * and the captured log. Expected strings are exact, so a change in spacing, stress marks or
 * diphthong expansion shows up here.
 */
#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <map>

using norvox::StyleTTS2Error;
using norvox::StyleTTS2Phonemizer;
namespace cleaner = norvox::StyleTTS2TextCleaner;
using Ids = std::vector<std::int32_t>;

TEST(StyleTTS2TextCleanerTest, CharactersMapToTheirSymbolsUnderCanonicalEquivalence) {
    // 177 symbols mean ids 0 to 176; U+1D7B below reaches the last one. The space at index 16 is
    // the 16 in the ids of "a b".
    EXPECT_EQ(cleaner::vocabularySize(), 177);
    EXPECT_EQ(cleaner::symbols()[16], " ");
    // A combining mark is joined to the character before it ahead of the lookup. So c with a
    // cedilla gives 78 in either spelling, an apostrophe with U+0329 gives 174 but 175 alone, and
    // x with a tilde drops as one unit instead of leaving an x. The leading 0 in each row is the
    // pad asked for by the true argument; "$" also has id 0.
    const std::vector<std::pair<std::string, Ids>> cases{
        {"", {0}},
        {"a b", {0, 43, 16, 44}},
        {"\u1D7B", {0, 176}},
        {"'\u0329", {0, 174}},
        {"'", {0, 175}},
        {"c\u0327", {0, 78}},
        {"\u00E7", {0, 78}},
        {"a1x\u0303b", {0, 43, 44}}, // digits and characters outside the table drop
        {"\u0251\u02C8\u2198$Z", {0, 69, 156, 173, 0, 42}},
        {"\xFF\xFEz", {0, 68}}, // invalid bytes drop
    };
    for (const auto& [text, ids] : cases)
        EXPECT_EQ(cleaner::encode(text, true), ids) << text;
    // Without the pad, empty text gives no ids at all, so a caller that needs at least one token
    // must ask for the pad.
    EXPECT_TRUE(cleaner::encode("", false).empty());
    EXPECT_EQ(cleaner::encode("a b", false), (Ids{43, 16, 44}));
}

namespace {

// A phonemizer over a small Misaki lexicon whose word model answers from a script and records
// what it was asked.
class StyleTTS2PhonemizerTest : public ::testing::Test {
protected:
    // The word model holds a pointer to this fixture, so a phonemizer made here must not outlive
    // the test.
    StyleTTS2Phonemizer make(StyleTTS2Phonemizer::Lexicon lower, StyleTTS2Phonemizer::Lexicon exact) {
        return StyleTTS2Phonemizer(
            std::move(lower), std::move(exact),
            [this](const std::string& word) {
                // The word is noted before the lookup, so words the script cannot answer are
                // listed too.
                asked.push_back(word);
                const auto found = model.find(word);
                // An absent word gives nullopt, but a word scripted with an empty list gives an
                // optional that holds no phonemes. The phonemizer has to cope with both.
                return found == model.end() ? std::nullopt : std::optional(found->second);
            },
            norvox::TextNormalizationGrammar());
    }
    // "Hello" and "hello" differ in their vowel so that the output shows which lexicon answered.
    // The "x" for "AI" is a decoy that would appear if the whole word were looked up before its
    // letters.
    StyleTTS2Phonemizer standard() {
        return make({{"hello", {"h", "ə", "l", "ˈO"}}, {"world", {"w", "ˈɜ", "ɹ", "l", "d"}}},
                    {{"Hello", {"h", "ɛ", "l", "O"}},
                     {"AI", {"x"}},
                     {"A", {"ˈA"}},
                     {"I", {"ˈI"}},
                     {"N", {"ˈɛ", "n"}},
                     {"S", {"ˈɛ", "s"}}});
    }

    std::map<std::string, std::vector<std::string>> model{{"Nasa", {"n", "ˈæ", "s", "ə"}}};
    std::vector<std::string> asked;
    testsupport::LogCapture log;
};

} // namespace

TEST_F(StyleTTS2PhonemizerTest, WordsResolveByLexiconLetterNamesOrTheModelInOrder) {
    const auto phonemizer = standard();
    // "Hello" is found as written; the comma stands alone; "world" by its key.
    EXPECT_EQ(phonemizer.phonemize("  Hello, world  "), "hɛloʊ , wˈɜɹld");
    // "AI" is spelled from A and I although the lexicon holds "AI".
    EXPECT_EQ(phonemizer.phonemize("AI"), "ˈeɪ ˈaɪ");
    // The scripted model knows only "Nasa", and the capitals are spelled out from N, A, S and A
    // without asking it.
    EXPECT_EQ(phonemizer.phonemize("NASA"), "ˈɛn ˈeɪ ˈɛs ˈeɪ");
    EXPECT_TRUE(asked.empty());
    // The comma counts as a token but not as a lexicon hit, hence 3 tokens and 2 hits.
    EXPECT_TRUE(log.contains("Phonemized 3 tokens — lexicon hits: 2, G2P fallback: 0"));

    // Mixed case, a digit or six capitals go to the model; unresolved words pass as written.
    EXPECT_EQ(phonemizer.phonemize("Nasa NAS1 NASANS"), "nˈæsə NAS1 NASANS");
    // The list has been filling since the start of the test, so it also proves that the earlier
    // words were settled without the model.
    EXPECT_EQ(asked, (std::vector<std::string>{"Nasa", "NAS1", "NASANS"}));
    EXPECT_TRUE(log.contains("G2P returned nil for 'NAS1'; passing graphemes"));
    // Each dot is a token of its own, and punctuation without any word is not treated as a
    // failure.
    EXPECT_EQ(phonemizer.phonemize("..."), ". . .");
    EXPECT_EQ(phonemizer.phonemize(" \n\t "), "");
    EXPECT_EQ(phonemizer.encode(""), (Ids{0}));
}

TEST_F(StyleTTS2PhonemizerTest, NothingResolvedFailsAndQuotesTheInput) {
    const auto phonemizer = make({}, {});
    const std::string input = "zzyzx qwerty and some more words to pass forty characters";
    // A model answer with no phonemes must count as unresolved, otherwise the longer input below
    // would not fail.
    model["and"] = {};
    const auto error = testsupport::thrown<StyleTTS2Error>([&] { phonemizer.phonemize("zzyzx qwerty"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), StyleTTS2Error::Case::phonemizationFailed);
    EXPECT_EQ(std::string(error->what()),
              "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input='zzyzx qwerty')");
    // Must stay ahead of the next call, which adds its own words to the same list.
    EXPECT_EQ(asked, (std::vector<std::string>{"zzyzx", "qwerty"}));
    // The quote is cut after 40 characters, here right behind "to pass". The closing mark in the
    // searched text proves that nothing follows.
    EXPECT_NE(testsupport::failureOf<StyleTTS2Error>([&] {
                  phonemizer.phonemize(input);
              }).find("(input='" + input.substr(0, 40) + "')"),
              std::string::npos);
    // An empty lexicon writes no statistics line.
    EXPECT_FALSE(log.contains("Phonemized "));
}

TEST_F(StyleTTS2PhonemizerTest, AFailingModelPassesTheWordOnAndGoesOn) {
    // Built by hand because the model has to throw, which the fixture's scripted one does not do.
    auto phonemizer = StyleTTS2Phonemizer(
        {{"ok", {"O", "k", "A"}}}, {},
        [](const std::string&) -> std::optional<std::vector<std::string>> {
            throw std::runtime_error("decoder broke");
        },
        norvox::TextNormalizationGrammar());
    // One resolved word is enough for the whole text to succeed, so "fine" passes through as
    // written.
    EXPECT_EQ(phonemizer.phonemize("ok, fine"), "oʊkeɪ , fine");
    EXPECT_TRUE(log.contains("G2P failed for 'fine': decoder broke; passing graphemes"));
    // No per-letter entries: the override falls through to the lexicon rules.
    EXPECT_EQ(phonemizer.phonemize("ok US"), "oʊkeɪ US");
    EXPECT_TRUE(log.contains("Letter-name override 'US' unspellable (missing per-letter lexicon entries); falling "
                             "back to the bundled pronunciation"));
}

// A, I, O, W and Y each stand for a two-character diphthong, while the lower-case letters are left
// alone. "hAs" therefore becomes "heɪs".
TEST(StyleTTS2PhonemizerShorthandTest, OnlyCapitalDiphthongLettersExpand) {
    EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("hAs"), "heɪs");
    EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("AIOWY aiowy"), "eɪaɪoʊaʊɔɪ aiowy");
}
