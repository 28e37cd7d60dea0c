/*
 * Checks Spanish text to phonemes at three levels. A single word is converted with a chosen
 * stress, then allophone rules adjust a phoneme string according to its neighbours, and phonemize
 * joins both for a whole sentence with punctuation and an optional lexicon. The sentence rows show
 * the sounds that change across word boundaries, which the word rows cannot.
 */
#include "Norvox/TTS/Frontend/Spanish/SpanishG2P.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace spanish = norvox::SpanishG2P;
using spanish::Stress;

struct Row {
    const char* input;
    const char* output;
};

// A word ending in "mente" has two primary stresses, one on the stem and one on the ending. "pst"
// has no vowel and so no stress mark, and a lone silent "h" gives an empty result, as does empty
// input.
TEST(SpanishG2PWord, PrimaryStressPhonemes) {
    for (const auto& c : std::vector<Row>{
             {"muy", "mˈuj"},
             {"hoy", "ˈoɪ"},
             {"rey", "rˈA"},
             {"rápidamente", "rˈapidamˈente"},
             {"perro", "pˈero"},
             {"rosa", "rˈosa"},
             {"honra", "ˈonra"},
             {"cliente", "kliˈɛnte"},
             {"bien", "bjˈen"},
             {"siento", "sjˈɛnto"},
             {"ciudad", "θjudˈad"},
             {"guerra", "ɡˈera"},
             {"camping", "kampˈiŋ"},
             {"ahora", "aˈoɾa"},
             {"México", "mˈeksiko"},
             {"comunicación", "kˌomunˌikaθjˈon"},
             {"camiseta", "kˌamisˈeta"},
             {"Uruguay", "ˌuɾuɡwˈI"},
             {"pingüino", "pinɡwˈino"},
             {"chica", "ʧˈika"},
             {"llave", "ʎˈabe"},
             {"garçon", "ɡˈaɾkon"},
             {"straße", "stɾˈae"},
             {"pst", "pst"},
             {"h", ""},
             {"", ""},
         }) {
        EXPECT_EQ(spanish::phonemizeWord(c.input, Stress::primary), c.output) << c.input;
    }
}

TEST(SpanishG2PWord, EveryMenteEndingIsReadOffUpToAShortStem) {
    // "mente" 4,000 times (20 KB): the stem left is "mente" itself, each ending takes its stress.
    std::string word, phonemes = spanish::phonemizeWord("mente", Stress::primary);
    for (int i = 0; i < 4000; ++i)
        word += "Mente";
    // Starts at 1 because phonemes already holds the stem; the 3,999 endings left each add
    // "mˈente".
    for (int i = 1; i < 4000; ++i)
        phonemes += "mˈente";
    EXPECT_EQ(spanish::phonemizeWord(word, Stress::primary), phonemes);
    EXPECT_EQ(spanish::phonemizeWord("clarasmente", Stress::primary),
              spanish::phonemizeWord("claras", Stress::primary) + "mˈente");
    EXPECT_EQ(spanish::phonemize(word, norvox::KokoroAneLexicon()), phonemes);
}

// With secondary stress "comunicación" has just the mark on its stressed syllable, without the
// extra marks of the primary form. With no stress the vowel changes too: "siento" has "ɛ" under
// primary stress but "e" here.
TEST(SpanishG2PWord, SecondaryAndNoStress) {
    struct Case {
        const char* word;
        Stress stress;
        const char* output;
    };
    for (const auto& c : std::vector<Case>{
             {"comunicación", Stress::secondary, "komunikaθjˌon"},
             {"para", Stress::secondary, "pˌaɾa"},
             {"siento", Stress::none, "sjento"},
             {"rápidamente", Stress::none, "rapidamente"},
             {"con", Stress::none, "kon"},
         }) {
        EXPECT_EQ(spanish::phonemizeWord(c.word, c.stress), c.output) << c.word;
    }
}

TEST(SpanishG2PWord, Allophones) {
    struct Case {
        const char* phonemes;
        std::optional<char32_t> previous;
        bool firstPhoneOnly;
        const char* output;
    };
    // The previous phone decides the first sound: "b" softens to "β" after "a" but stays hard with
    // nothing before it, and "ɡ" stays hard after "n". With firstPhoneOnly set the inner "b" of
    // "bˈebe" is left alone.
    for (const auto& c : std::vector<Case>{
             {"θjudˈad", std::nullopt, false, "θjuðˈad"},
             {"ablˈaɾ", std::nullopt, false, "aβlˈaɾ"},
             {"kˈaldo", std::nullopt, false, "kˈalðo"},
             {"sˈeptimo", std::nullopt, false, "sˈepːtimo"},
             {"ˌuɾuɡwˈI", std::nullopt, false, "ˌuɾuɣwˈI"},
             {"bˈeβe", U'a', true, "βˈeβe"},
             {"bˈeβe", std::nullopt, true, "bˈeβe"},
             {"bˈebe", U'a', true, "βˈebe"},
             {"ɡˈato", U'n', false, "ɡˈato"},
             {"ˈenfin", std::nullopt, false, "ˈemfin"},
             {"tˈɛnɡo", std::nullopt, false, "tˈɛŋɡo"},
         }) {
        EXPECT_EQ(spanish::applyAllophones(c.phonemes, c.previous, c.firstPhoneOnly), c.output) << c.phonemes;
    }
}

TEST(SpanishG2PSentence, PhonemizesWithJunctionsStressAndPunctuation) {
    const norvox::KokoroAneLexicon noLexicon;
    // Junctions work in both directions: in "un beso" the "n" becomes "m" before "b", and the "b"
    // stays hard after it. "para" has primary stress alone but secondary inside a sentence. A
    // number is dropped, so the "g" of "gatos" softens after the "o" of "tengo".
    for (const auto& c : std::vector<Row>{
             {"¿Qué tal?", "¿kˈe tˈal?"},
             {"Hola, ¿cómo estás?", "ˈola, ¿kˈomo estˈas?"},
             {"un beso", "ˈum bˈeso"},
             {"con ganas", "koŋ ɡˈanas"},
             {"verdad es", "beɾðˈað ˈes"},
             {"el PP ganó", "el pˌepˈe ɣanˈo"},
             {"y", "i"},
             {"Juan y María", "xwˈan i maɾˈia"},
             {"para", "pˈaɾa"},
             {"es para ti", "ˈes pˌaɾa tˈi"},
             {"«Hola» dijo", "“ˈola” dˈixo"},
             {"tengo 3 gatos", "tˈɛŋɡo ɣˈatos"},
             {"hola!!", "ˈola!!"},
             {"mira - eso", "mˈiɾa - ˈeso"},
             {"A", "ˈa"},
             {"B", "bˈe"},
             {"la h y", "la  i"},
             {"123", ""},
             {"l'amour", "l amˈoʊɾ"},
         }) {
        EXPECT_EQ(spanish::phonemize(c.input, noLexicon), c.output) << c.input;
    }
}

TEST(SpanishG2PSentence, LexiconWordsKeepTheirAllophonesButTheFirstPhone) {
    norvox::KokoroAneLexicon lexicon;
    lexicon.lower = {{"gato", "ɡˈato"}, {"de", "dˈe"}};
    lexicon.caseSensitive = {{"Casa", "XXX"}};
    // The stored "ɡˈato" still adapts its first phone to the word before: hard after "un", soft
    // after "el" and "de".
    for (const auto& c : std::vector<Row>{
             {"un gato", "ˈuŋ ɡˈato"},
             {"el gato", "el ɣˈato"},
             {"de gato", "de ɣˈato"}, // "de" has no stress and is never looked up
             {"Casa", "kˈasa"},       // keys with capitals never match
         }) {
        EXPECT_EQ(spanish::phonemize(c.input, lexicon), c.output) << c.input;
    }
}

} // namespace
