/*
 * Checks how pronunciation data becomes a LuxTtsG2p: a tab-separated lexicon plus a JSON document
 * of phrases, homographs, flag sets and letters. The parsing cases hand both texts straight to
 * parse() and query the result, mostly through lookup(), which yields null for an unknown word.
 * The last case builds the object from disk, where the lexicon is a raw deflate stream, first
 * through a resource bundle and then from two explicit paths. Failures are compared by message, so
 * their wording is pinned too.
 */
#include "Norvox/Foundation/ResourceBundle.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/LuxTtsFixtures.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <span>

using norvox::LuxTtsG2p;
using testsupport::failureOf;
namespace fixtures = testsupport::luxtts;

namespace {

// All four keys are present but empty. The malformed table further down shows that leaving out
// "letters" is an error, so the keys cannot simply be dropped here.
const std::string minimalAux = R"({"phrases": {}, "homographs": {}, "flag_sets": {}, "letters": {}})";

} // namespace

// Columns after the key are mid, final, unstr, vowel, pause, start and rvar, in that order, and
// further ones are ignored. A line without a tab makes no entry.
TEST(LuxTtsG2pResources, LexiconColumnsFillTheRowsVerbatim) {
    const auto g2p = LuxTtsG2p::parse("no tab here\n"
                                      "bare\t\n"
                                      "sparse\tm\t\tu\n"
                                      "full\tm\tf\tu\tv\tp\ts\tr\tignored\tignored\n"
                                      "twice\tfirst\n"
                                      "twice\tsecond\n"
                                      " Spaced \tx\n"
                                      "crlf\ta\r\nnext\tb\r\n",
                                      minimalAux);
    EXPECT_EQ(g2p.lookup("no tab here"), nullptr);
    ASSERT_NE(g2p.lookup("bare"), nullptr);
    // An empty first column still gives an empty mid string, while an empty or absent later column
    // leaves its optional unset.
    EXPECT_EQ(g2p.lookup("bare")->mid, "");
    EXPECT_FALSE(g2p.lookup("bare")->final);

    const auto* sparse = g2p.lookup("sparse");
    ASSERT_NE(sparse, nullptr);
    EXPECT_EQ(sparse->mid, "m");
    EXPECT_FALSE(sparse->final);
    EXPECT_EQ(sparse->unstr, "u");
    EXPECT_FALSE(sparse->vowel);

    const auto* full = g2p.lookup("full");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(std::vector<std::optional<std::string>>(
                  {full->final, full->unstr, full->vowel, full->pause, full->start, full->rvar}),
              std::vector<std::optional<std::string>>({"f", "u", "v", "p", "s", "r"}));

    // A repeated key replaces the earlier row, so the last line wins.
    EXPECT_EQ(g2p.lookup("twice")->mid, "second");
    EXPECT_NE(g2p.lookup(" Spaced "), nullptr) << "keys are taken verbatim";
    EXPECT_EQ(g2p.lookup(" spaced "), nullptr) << "keys themselves are never lower-cased";
    // A carriage return does not end a line: "crlf" holds "a\r" ... up to the next tab.
    ASSERT_NE(g2p.lookup("crlf"), nullptr);
    EXPECT_EQ(g2p.lookup("crlf")->mid, "a\r\nnext");
    EXPECT_EQ(g2p.lookup("next"), nullptr);
    // Eight rows look possible, but "no tab here" is dropped and "next" is swallowed by the "crlf"
    // row, and the two "twice" lines share one entry: bare, sparse, full, twice, " Spaced " and
    // crlf remain.
    EXPECT_EQ(g2p.entryCount(), 6U);
}

TEST(LuxTtsG2pResources, LookupTriesTheWrittenFormThenLowerCaseAndReadsCurlyApostrophes) {
    const auto g2p = LuxTtsG2p::parse("Polish\tpˈoʊlɪʃ\npolish\tpˈɑːlɪʃ\ndon't\tdˈoʊnt\n", minimalAux);
    EXPECT_EQ(g2p.lookup("Polish")->mid, "pˈoʊlɪʃ");
    EXPECT_EQ(g2p.lookup("POLISH")->mid, "pˈɑːlɪʃ");
    EXPECT_EQ(g2p.lookup("Don\u2019t")->mid, "dˈoʊnt");
}

TEST(LuxTtsG2pResources, AuxDocumentBuildsPhrasesFlagSetsAndLetters) {
    const auto g2p = LuxTtsG2p::parse("", R"({
      "phrases": {
        "a b": {"mid": "x", "flags": ["$atend", "other"]},
        "a b c": {"mid": 5, "final": "f", "flags": "$atend", "r": "rr"}
      },
      "homographs": {"lead": {"verb": "lˈiːd", "noun": "lˈɛd", "odd": "o"}},
      "flag_sets": {"verbf": ["to"], "pause": ["and"], "brk": ["but"], "allcaps": ["nasa", "usa"],
                    "abbrev": ["usa"], "unknown": ["x"]},
      "letters": {"b": "bˈiː"}
    })");
    ASSERT_EQ(g2p.phrases().size(), 2U);
    // One "$atend" in the list is enough; the unrelated flag beside it does no harm.
    EXPECT_TRUE(g2p.phrases().at("a b").atEndOnly);
    EXPECT_EQ(g2p.phrases().at("a b").mid, "x");
    const auto& longer = g2p.phrases().at("a b c");
    EXPECT_FALSE(longer.atEndOnly) << "flags given as a string count as none";
    // Phrase fields are lenient: a value of the wrong type is left unset. A number among the
    // letters or homographs makes the whole document malformed instead.
    EXPECT_FALSE(longer.mid) << "a number is no pronunciation";
    EXPECT_EQ(longer.final, "f");
    EXPECT_EQ(longer.rvar, "rr");
    // The length is counted in words, so "a b c" gives 3. With no phrases at all it is 1, as the
    // last check shows.
    EXPECT_EQ(g2p.maxPhraseLength(), 3U);
    EXPECT_EQ(g2p.homographs().at("lead").at("noun"), "lˈɛd");
    EXPECT_TRUE(g2p.verbf().contains("to"));
    EXPECT_TRUE(g2p.verbextend().empty());
    // The "pause" and "brk" sets are merged into one.
    EXPECT_EQ(g2p.pauseWords(), (std::unordered_set<std::string>{"and", "but"}));
    // Words listed under "abbrev" are taken out of "allcaps", which removes "usa" and keeps
    // "nasa".
    EXPECT_EQ(g2p.allcapsWords(), (std::unordered_set<std::string>{"nasa"}));
    EXPECT_EQ(g2p.letters().at("b"), "bˈiː");

    EXPECT_EQ(LuxTtsG2p::parse("", minimalAux).maxPhraseLength(), 1U);
}

TEST(LuxTtsG2pResources, MalformedAuxDocumentsFailWithOneMessage) {
    // Each entry is valid JSON with one structural fault: a wrong top level, a missing key, or a
    // wrong type at some depth.
    const std::vector<std::string> malformed{
        R"([])",
        R"({"phrases": {}, "homographs": {}, "flag_sets": {}})",
        R"({"phrases": {}, "homographs": {}, "flag_sets": {}, "letters": []})",
        R"({"phrases": {}, "homographs": {}, "flag_sets": {}, "letters": {"a": 1}})",
        R"({"phrases": {"a b": "x"}, "homographs": {}, "flag_sets": {}, "letters": {}})",
        R"({"phrases": {}, "homographs": {"w": {"verb": 2}}, "flag_sets": {}, "letters": {}})",
        R"({"phrases": {}, "homographs": {"w": "x"}, "flag_sets": {}, "letters": {}})",
        R"({"phrases": {}, "homographs": {}, "flag_sets": {"verbf": [1]}, "letters": {}})",
        R"({"phrases": {}, "homographs": {}, "flag_sets": {"verbf": "to"}, "letters": {}})",
    };
    for (const auto& aux : malformed) {
        EXPECT_EQ(failureOf<norvox::LuxTtsError>([&] { LuxTtsG2p::parse("", aux); }),
                  "LuxTTS tokenizer failure: malformed G2P aux JSON")
            << aux;
    }
    // Text that is not JSON at all surfaces as the platform's own error, not as a LuxTtsError.
    EXPECT_TRUE(testsupport::thrown<platform::PlatformError>([] { LuxTtsG2p::parse("", "{not json"); }));
    // The byte 0xFF cannot occur anywhere in UTF-8.
    EXPECT_EQ(failureOf([] { LuxTtsG2p::parse("\xff\tx\n", minimalAux); }),
              "LuxTTS tokenizer failure: lexicon is not UTF-8");
}

TEST(LuxTtsG2pResources, LoadsTheRawDeflateLexiconFromTheBundle) {
    testsupport::TempHome home;
    auto& files = platform::files::FileSystem::standard();
    const auto folder = home.path() / "Norvox_Norvox.bundle";
    // The bundle object is made before its files are written and is reused afterwards, so
    // resources have to be looked up at each load.
    const norvox::ResourceBundle bundle(files, folder);
    EXPECT_EQ(failureOf([&] { LuxTtsG2p(files, bundle); }), "LuxTTS tokenizer failure: bundled G2P resources missing");

    fixtures::writeResources(folder, fixtures::tinyLexicon(), fixtures::tinyAux());
    const LuxTtsG2p g2p(files, bundle);
    EXPECT_EQ(g2p.lookup("alpha")->mid, "ˈælfə");
    EXPECT_EQ(g2p.letters().at("q"), "kjˈuː");

    // One missing file of the two gives the same message as both missing.
    platform::files::removeAll(files, folder / "luxtts_en_us_g2p_aux.json");
    EXPECT_EQ(failureOf([&] { LuxTtsG2p(files, bundle); }), "LuxTTS tokenizer failure: bundled G2P resources missing");

    // A stream with the RFC 1950 header and trailer, or one cut short, does not decompress.
    const auto lexicon = folder / "luxtts_en_us_lexicon.tsv.zz";
    const auto aux = home.path() / "aux.json";
    // The aux file is valid, so the failures in the loop can only come from the lexicon.
    platform::files::writeAtomically(aux, minimalAux);
    const auto headed = fixtures::zlibDeflate(fixtures::tinyLexicon());
    auto cut = fixtures::rawDeflate(fixtures::tinyLexicon());
    cut.resize(cut.size() / 2);
    for (const auto& bytes : {headed, cut, std::vector<std::uint8_t>{}}) {
        platform::files::writeAtomically(lexicon, std::as_bytes(std::span(bytes)));
        EXPECT_TRUE(failureOf([&] {
                        LuxTtsG2p(files, lexicon, aux);
                    }).starts_with("LuxTTS tokenizer failure: cannot decompress lexicon: "));
    }
    // The lexicon is read before the aux file is opened.
    EXPECT_EQ(failureOf([&] {
                  // The lexicon still holds the empty stream from the last turn of the loop, so
                  // both inputs are bad and the message tells which one was read first.
                  LuxTtsG2p(files, lexicon, home.path() / "missing.json");
              }).rfind("LuxTTS tokenizer failure: cannot decompress lexicon: ", 0),
              0U);
}
