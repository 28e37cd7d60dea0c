#include "Norvox/TTS/Frontend/French/FrenchG2P.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneLexicon.hpp"
#include "Norvox/TTS/Frontend/French/FrenchPhonology.hpp"
#include "tests/support/BuildLocations.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace french = norvox::FrenchPhonology;
using norvox::FrenchG2P;
using norvox::KokoroAneLexicon;

namespace {

const KokoroAneLexicon& lexicon() {
    static const auto loaded = KokoroAneLexicon::load(
        platform::files::FileSystem::standard(),
        testsupport::sourceTree() / "tests/Norvox/TTS/Frontend/French/fixtures/fr_lexicon_cache.json");
    return loaded;
}

std::string phonemize(const std::string& text) {
    return french::phonemize(
        text, [](const std::string& word) { return lexicon().lower.contains(word); },
        [](const std::string& word) { return french::lookup(word, lexicon()); });
}

} // namespace

TEST(FrenchPhonology, TokenizesWordsThroughInnerApostrophesAndHyphens) {
    const auto tokens = french::tokenize("l'homme, jusqu' à 12 c'est-à-dire_x");
    std::vector<std::string> texts;
    texts.reserve(tokens.size());
    for (const auto& token : tokens)
        texts.push_back(token.text + (token.isWord ? "" : "#") + (token.spaceBefore ? "^" : ""));
    EXPECT_EQ(texts, (std::vector<std::string>{"l'homme", ",#", "jusqu'^", "à^", "c'est-à-dire^", "x"}));
}

TEST(FrenchPhonology, ElisionLiaisonStressAndSpelling) {
    struct Case {
        const char* text;
        const char* phonemes;
    };
    for (const auto& c : std::vector<Case>{
             {"l'homme", "lˈɔm"},
             {"jusqu'", "ʒysk"},
             {"les amis", "lez amˈi"},  // liaison in "z"
             {"les héros", "le eʁˈo"},  // none into an aspirated h
             {"six amis", "sˈiz amˈi"}, // a final "s" voiced
             {"neuf ans", "nˈœv ˈɑ̃"},   // "f" becomes "v"
             {"mais, non", "mˈɛ, nˈɔ̃"}, // stressed before a pause
             {"mais non", "mɛ nˈɔ̃"},
             {"SNCF", "ˌɛsˌɛnsˌeˈɛf"}, // spelled: secondary marks, a final primary
             {"ONU", "onˈy"},          // has vowels: read as a word
             {"A", "ˈa"},
             {"a-t-il", "atil"}, // the euphonic "t"
             {"dis-moi", "dˈimwˌa"},
             {"Bonjour, monde.", "bɔ̃ʒˈuʁ, mˈɔ̃d."},
             {"tout le monde", "tulmˈɔ̃d"},
             {"aujourd'hui", "oʒuʁdyˈi"}, // a lexicon entry with an inner apostrophe
             {"123 456", ""},
             {"inconnu chat", "ʃˈa"}, // an unknown word drops out
         }) {
        EXPECT_EQ(phonemize(c.text), c.phonemes) << c.text;
    }
}

TEST(FrenchPhonology, MapsForeignIpaToTheEspeakSymbols) {
    struct Case {
        const char* ipa;
        const char* word;
        const char* espeak;
    };
    for (const auto& c : std::vector<Case>{
             {"pti", "petit", "pəti"}, // schwa inserted
             {"ɡaʁ", "gare", "ɡaʁ"},
             {"gaʁ", "gare", "ɡaʁ"}, // "g" as the IPA letter
             {"ɥit", "huit", "yit"},
             {"absɑ̃", "absent", "absɑ̃"},
             {"apsɑ̃", "absent", "absɑ̃"},        // "b" kept before a voiceless consonant
             {"bel", "belle", "bɛl"},           // open "e" before a double consonant
             {"kɔte", "côté", "kote"},          // closed "o" before the stress
             {"pɔʁte", "porter", "pɔʁte"},      // a closed syllable keeps "ɔ"
             {"ʃəmine", "acheminer", "ʃəmine"}, // the schwa stays without a vowel before it
             {"aməne", "amener", "amne"},       // V C ə C V loses its schwa
             {"ʃɑɲa", "x", "ʃɑnja"},
             {"kot", "côte", "koːt"}, // length from a circumflex
             {"ʼaʁ", "hache", "aʁ"},
         }) {
        EXPECT_EQ(french::mapToEspeak(c.ipa, c.word), c.espeak) << c.ipa << " / " << c.word;
    }
}

TEST(FrenchPhonology, LiaisonByTheWordsLastLetter) {
    struct Case {
        const char* word;
        const char* phonemes;
        const char* linked;
    };
    for (const auto& c : std::vector<Case>{
             {"dans", "dɑ̃", "dɑ̃z"},
             {"gris", "ɡʁi", "ɡʁi"},
             {"grands", "ɡʁɑ̃", "ɡʁɑ̃z"},
             {"dix", "dis", "diz"},
             {"bien", "bjɛ̃", "bjɛ̃n"},
             {"main", "mɛ̃", "mɛ̃"},
             {"petit", "pəti", "pətit"},
             {"sont", "sɔ̃", "sɔ̃t"},
             {"chat", "ʃa", "ʃa"},
             {"aiment", "ɛm", "ɛmt"},
             {"neuf", "nœf", "nœv"},
             {"trop", "tʁo", "tʁop"},
             {"", "a", "a"},
             {"les", "ˈ", "ˈ"},
         }) {
        EXPECT_EQ(french::applyLiaison(c.word, c.phonemes), c.linked) << c.word;
    }
}

TEST(FrenchG2P, AsksTheFallbackOnceForEachWordMadeOfLetters) {
    std::vector<std::string> asked;
    FrenchG2P g2p(lexicon(), [&](const std::string& word) -> std::optional<std::string> {
        asked.push_back(word);
        if (word == "porte") return "pɔʁt";
        if (word == "monnaie") return "mɔnɛ";
        return std::nullopt;
    });
    EXPECT_EQ(g2p.phonemize("les amis"), "lez amˈi");
    EXPECT_TRUE(asked.empty()); // every word known
    EXPECT_EQ(g2p.phonemize(""), "");
    EXPECT_EQ(g2p.phonemize("est"), "ˈɛ"); // a citation form, never asked
    EXPECT_TRUE(asked.empty());

    EXPECT_EQ(g2p.phonemize("porte-monnaie"), "pˈɔʁtmɔnˈɛ");
    EXPECT_EQ(asked, (std::vector<std::string>{"porte", "monnaie"}));
    EXPECT_EQ(g2p.phonemize("zut chat"), "ʃˈa");
    EXPECT_EQ(g2p.phonemize("zut chat"), "ʃˈa"); // "zut" stays silent and is not asked again
    EXPECT_EQ(asked, (std::vector<std::string>{"porte", "monnaie", "zut"}));
}

TEST(FrenchG2P, AFallbackErrorEndsTheCallAndKeepsWhatWasCached) {
    int calls = 0;
    FrenchG2P g2p(KokoroAneLexicon::empty(), [&](const std::string& word) -> std::optional<std::string> {
        ++calls;
        if (word == "b") throw std::runtime_error("model gone");
        return "a";
    });
    EXPECT_THROW(g2p.phonemize("aa b"), std::runtime_error);
    EXPECT_EQ(calls, 2);
    EXPECT_THROW(g2p.phonemize("aa b"), std::runtime_error);
    EXPECT_EQ(calls, 3); // "aa" came from the cache
}

TEST(FrenchG2P, AFallbackMayCallBackWithoutDeadlock) {
    FrenchG2P* self = nullptr;
    FrenchG2P g2p(lexicon(), [&](const std::string& word) -> std::optional<std::string> {
        if (word != "zut") return std::nullopt;
        EXPECT_EQ(self->phonemize("chat"), "ʃˈa");
        return "zyt";
    });
    self = &g2p;
    EXPECT_EQ(g2p.phonemize("zut"), "zˈyt");
}
