// The G2P resources the build makes into the package's bundle (linked beside this program): the
// lexicon from festlex-cmu and the authored aux document, read and spoken through the real roads.
#include "Norvox/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsManager.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsTokenizer.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/RawDeflate.hpp"
#include "platform/core/Unicode.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LuxTtsFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

namespace fakes = testsupport::luxtts;

// The English vocabulary of the LuxTTS text encoder: the pad, the space, the clause marks and
// the IPA letters and marks of US English.
std::string englishTokens() {
    // Ids follow the order of the list, so the pad "_" gets 0 and the space gets 1. Each line is
    // symbol, tab, id, the layout LuxTtsTokenizer::parse reads.
    std::string tokens;
    std::int64_t id = 0;
    for (const char* token : {"_", " ", ",", ".", ";", ":", "!", "?", "a", "b", "d", "e", "f", "h", "i", "j", "k", "l",
                              "m", "n", "o", "p", "s", "t", "u", "v", "w", "z", "æ", "ð", "ŋ", "ɐ", "ɑ", "ɔ", "ə", "ɚ",
                              "ɛ", "ɜ", "ɡ", "ɪ", "ɹ", "ɾ", "ʃ", "ʊ", "ʌ", "ʒ", "ʔ", "θ", "ᵻ", "ː", "ˈ", "ˌ"})
        tokens += std::string(token) + "\t" + std::to_string(id++) + "\n";
    return tokens;
}

// Splits text into one string per Unicode code point, the unit the tokenizer looks up. Counting
// bytes would not do: the stress mark "ˈ" takes two bytes in UTF-8 but is one token.
std::vector<std::string> scalars(std::string_view text) {
    std::vector<std::string> out;
    for (const auto range : platform::unicode::codePointRanges(text))
        out.emplace_back(range.of(text));
    return out;
}

// Every pronunciation of the two files, read straight from their bytes.
std::vector<std::string> pronunciations(const norvox::ResourceBundle& bundle) {
    // The lexicon is unpacked and split here without LuxTtsG2p, so a row that its reader dropped
    // would still have its symbols checked.
    std::vector<std::string> out;
    const auto lexicon = platform::rawdeflate::inflate(
        platform::files::readAll(*bundle.url(norvox::LuxTtsG2p::lexiconResource, norvox::LuxTtsG2p::lexiconExtension)));
    const std::string text(lexicon.begin(), lexicon.end());
    for (std::size_t begin = 0; begin < text.size();) {
        // A last row without a line break gives npos, which the minimum turns into the end of the
        // text. For "a\tə\n" the row begins at 0, the tab is at 1 and the break at 4, so two bytes
        // are taken from 2 and the next row begins at 5.
        const auto end = std::min(text.find('\n', begin), text.size());
        // This search is not bounded by the row, so the tab found may belong to a later row, or be
        // npos. The test against end refuses both.
        const auto tab = text.find('\t', begin);
        if (tab < end) out.push_back(text.substr(tab + 1, end - tab - 1));
        begin = end + 1;
    }
    const auto aux = platform::Json::parse(
        platform::files::readText(*bundle.url(norvox::LuxTtsG2p::auxResource, norvox::LuxTtsG2p::auxExtension)));
    // Phrase values that are not strings are passed over, since get<std::string>() throws on them.
    // The homographs and letters below are read without that test, so their values have to be
    // strings.
    for (const auto& [key, phrase] : aux.at("phrases").items())
        for (const auto& [form, value] : phrase.items())
            if (value.is_string()) out.push_back(value.get<std::string>());
    for (const auto& [word, forms] : aux.at("homographs").items())
        for (const auto& [context, value] : forms.items())
            out.push_back(value.get<std::string>());
    for (const auto& [letter, name] : aux.at("letters").items())
        out.push_back(name.get<std::string>());
    return out;
}

class LuxTtsPackagedResourcesTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared, and the initialiser of bundle uses files,
    // so files has to stay above it.
    platform::files::FileSystem& files = platform::files::FileSystem::standard();
    const norvox::ResourceBundle bundle = norvox::ResourceBundle::package(files);
    testsupport::TempHome home;
};

TEST_F(LuxTtsPackagedResourcesTest, TheReaderLoadsTheGeneratedTables) {
    const norvox::LuxTtsG2p g2p(files, bundle);
    EXPECT_GT(g2p.entryCount(), 100'000U);
    const struct {
        const char* word;
        const char* mid;
    } rows[] = {
        {"hello", "həlˈoʊ"}, {"world", "wˈɜːld"},     {"a", "ə"},          {"the", "ðə"},
        {"does", "dˈʌz"},    {"thinking", "θˈɪŋkɪŋ"}, {"judge", "dʒˈʌdʒ"}, {"aardvark", "ˈɑːɹdvˌɑːɹk"},
    };
    for (const auto& row : rows) {
        // The ASSERT below stops the test at a missing word, before the null pointer is
        // dereferenced. An unset final form is expected for these words, so mid is the one
        // pronunciation checked.
        const auto* found = g2p.lookup(row.word);
        ASSERT_NE(found, nullptr) << row.word;
        EXPECT_EQ(found->mid, row.mid) << row.word;
        EXPECT_FALSE(found->final) << row.word;
    }
    EXPECT_EQ(g2p.letters().size(), 26U);
    EXPECT_EQ(g2p.homographs().at("record").at("noun"), "ɹˈɛkɚd");
    EXPECT_TRUE(g2p.nounf().contains("the"));
    EXPECT_TRUE(g2p.allcapsWords().contains("nasa"));
    EXPECT_FALSE(g2p.allcapsWords().contains("usa"));
    EXPECT_EQ(g2p.maxPhraseLength(), 3U);
    // The dictionary's licence ships beside the tables.
    const auto licence = bundle.url("festlex-cmu-copyright", "txt");
    ASSERT_TRUE(licence);
    EXPECT_NE(platform::files::readText(*licence).find("University of Edinburgh"), std::string::npos);
    EXPECT_TRUE(bundle.url("festlex-cmu-notice", "txt"));
}

TEST_F(LuxTtsPackagedResourcesTest, EverySymbolOfTheTablesIsATokenOfTheEnglishVocabulary) {
    const auto tokens = norvox::LuxTtsTokenizer::parse(englishTokens());
    // A set keeps one copy of a symbol however many rows use it, so a failure prints a short
    // sorted list instead of stopping at the first bad row.
    std::set<std::string> unknown;
    std::size_t checked = 0;
    for (const auto& pronunciation : pronunciations(bundle)) {
        for (const auto& scalar : scalars(pronunciation)) {
            ++checked;
            if (!tokens.tokenToId().contains(scalar)) unknown.insert(scalar);
        }
    }
    // Without a lower bound on the count, empty tables would pass: with nothing read, nothing
    // could be unknown.
    EXPECT_GT(checked, 500'000U);
    EXPECT_TRUE(unknown.empty()) << "unknown symbols: " << ::testing::PrintToString(unknown);
}

TEST_F(LuxTtsPackagedResourcesTest, PlainEnglishTextIsSpokenEndToEnd) {
    fakes::LuxTtsFakes kinds;
    // The fake repository gets the whole English token list. A symbol missing from it would be
    // skipped with the warning that this test forbids further down.
    fakes::writeRepository(home.path() / "Models" / "luxtts", {.tokens = englishTokens()});
    const auto prompt = home.path() / "prompt.wav";
    testsupport::audio::writeAudioFile(prompt, 24000, {testsupport::audio::sine(300, 24000, 48000, 0.3F)});
    norvox::LuxTtsManager engine(norvox::ModelHub::standard(), bundle, home.path() / "Models", "gpu");
    engine.initialize();

    // Under 102 tokens, so one pass: a contraction, a homograph, an all-capital possessive, a number.
    const std::string text = "We can't read NASA's 3 records!";
    const std::string promptText = "This is my voice.";
    testsupport::LogCapture log;
    const auto result = engine.synthesize(text, prompt, promptText, {});
    EXPECT_FALSE(result.samples.empty());
    EXPECT_EQ(log.messagesContaining("Skipped OOV phoneme tokens"), std::vector<std::string>{});

    // Every symbol of both phoneme strings reached the text encoder.
    const norvox::LuxTtsG2p g2p(files, bundle);
    // A second converter, built from the same bundle as the engine's, gives the phonemes that the
    // engine should have produced for this text.
    const auto phonemes = g2p.phonemize(text);
    EXPECT_EQ(g2p.phonemize("Hello world."), "həlˈoʊ wˈɜːld.");
    const auto calls = kinds.calls();
    // "can't" is an authored row and sets up a verb: "read" takes its verb homograph.
    EXPECT_EQ(phonemes, "wˈiː kˈænt ɹˈiːd nˈæsəz θɹˈiː ɹˈɛkɚdz!");
    // One encoder call means the text was spoken in a single pass. The ASSERT guards the index 0
    // used next.
    ASSERT_EQ(calls.encoderTokens.size(), 1U);
    // Prompt and text tokens go to the encoder as one list, at one token per code point, so the
    // two counts add up. A skipped symbol would make the list shorter than the sum.
    EXPECT_EQ(calls.encoderTokens[0].size(), scalars(g2p.phonemize(promptText)).size() + scalars(phonemes).size())
        << phonemes;
}

} // namespace
