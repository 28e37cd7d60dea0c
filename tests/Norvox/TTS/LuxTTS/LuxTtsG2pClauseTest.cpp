#include "Norvox/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "tests/Norvox/TTS/LuxTTS/LuxTtsTinyG2p.hpp"

#include <gtest/gtest.h>

#include <sstream>

using luxttstest::tiny;
using norvox::LuxTtsG2p;
using Item = norvox::LuxTtsG2p::Item;

namespace {

std::vector<Item> wordsOf(const std::string& text) {
    std::istringstream stream(text);
    std::vector<Item> items;
    for (std::string word; stream >> word;)
        items.push_back(Item::word(word));
    return items;
}

struct ClauseCase {
    std::string words;                // the clause's words, separated by spaces
    bool initial;                     // clauseInitial
    std::vector<bool> breaks;         // empty: no break flags
    std::vector<std::string> outputs; // one per unit
};

void expectClauses(const std::vector<ClauseCase>& table) {
    for (const auto& c : table) {
        const auto items = wordsOf(c.words);
        const auto breaks = c.breaks.empty() ? std::vector<bool>(items.size(), false) : c.breaks;
        EXPECT_EQ(tiny().phonemizeClause(items, c.initial, breaks), c.outputs) << c.words;
    }
}

} // namespace

TEST(LuxTtsG2pClause, PhrasesMatchLongestFirstAndOnlyWhereTheirFormsApply) {
    expectClauses({
        {"new york city state", false, {}, {"nˌuːjˌɔːɹksˈɪɾi", "stˈeɪt"}},
        {"new york state", false, {}, {"nˈuːjˈɔːɹk", "stˈeɪt"}},
        // A break inside the span blocks the phrase; the word before the break takes its pause form (none: mid).
        {"new york city state", false, {false, true, false, false}, {"nˈuː", "jˈɔːɹk", "sˈɪɾi", "stˈeɪt"}},
        {"New York City state", true, {}, {"Sˈɪɾi", "stˈeɪt"}},
        {"new york city state", true, {}, {"sˈɪɾi", "stˈeɪt"}},
        {"New York City state", false, {}, {"nˌuːjˌɔːɹksˈɪɾi", "stˈeɪt"}},
        {"New York state", false, {}, {"NˈuːJˈɔːɹk", "stˈeɪt"}},
        // A phrase with only a final form matches only at the clause end.
        {"the end", false, {}, {"ðəˈɛnd"}},
        {"the end state", false, {}, {"ðiː", "ˈɛnd", "stˈeɪt"}},
        // A start form flagged "$atend" only matches a whole clause.
        {"at it", true, {}, {"ætˈɪt"}},
        {"at it state", true, {}, {"æɾ", "ɪt", "stˈeɪt"}},
        // A phrase at the clause end without a final form is composed, the last word in its final form.
        {"stressed new york", false, {}, {"stɹˈɛst", "nˈuː jˈɔːɹk"}},
        {"stressed go to", false, {}, {"stɹˈɛst", "ɡˈoʊ tuː"}},
        // Forms before a vowel and before "ɹ"; with neither applying and no mid form, composed.
        {"go to apple", false, {}, {"ɡˈoʊtʊ", "ˈæpəl"}},
        {"go to ran", false, {}, {"ɡˈoʊtəɹ", "ɹˈæn"}},
        {"go to bat", false, {}, {"ɡˈoʊ tuː", "bæt"}},
    });
}

TEST(LuxTtsG2pClause, ExpectationsPickHomographs) {
    expectClauses({
        {"to record", false, {}, {"tuː", "ɹɪkˈɔːɹd"}},              // even at the clause end
        {"to go record", false, {}, {"tuː", "ɡˈoʊ", "ɹˈɛkɚd"}},     // the expectation lasts one word
        {"to well record", false, {}, {"tuː", "wˈɛl", "ɹɪkˈɔːɹd"}}, // verbextend keeps it alive
        {"had read", false, {}, {"hˈæd", "ɹˈɛd"}},
        {"had go read", false, {}, {"hˈæd", "ɡˈoʊ", "ɹˈɛd"}}, // a past form is expected for two words
        {"had go go read", false, {}, {"hˈæd", "ɡˈoʊ", "ɡˈoʊ", "ɹˈiːd"}},
        {"I'll record", false, {}, {"ˈaɪl", "ɹɪkˈɔːɹd"}}, // a contraction takes the flags of its base
    });
}

TEST(LuxTtsG2pClause, PausesAndVariantsFollowTheRightHandNeighbour) {
    expectClauses({
        // A pause word third in a clause gets a pause; the word before it takes its pause form.
        {"beta alpha and gamma", true, {}, {"bˈeɪtə", "ˈælfəʔ", "ænd", "ɡˈæmə"}},
        {"alpha and gamma", true, {}, {"ˈælfə", "ænd", "ɡˈæmə"}},
        {"beta gamma alpha and", true, {}, {"bˈeɪtə", "ɡˈæmə", "ˈælfə", "ænd"}},
        // Unstressed forms with linking before a vowel, plain before a consonant, none before stress.
        {"at it", false, {}, {"əɾ", "ɪt"}},
        {"your it", false, {}, {"jəɹ", "ɪt"}},
        {"at bat", false, {}, {"ət", "bæt"}},
        {"at stressed", false, {}, {"æt", "stɹˈɛst"}},
        {"at your stressed", false, {}, {"æt", "jʊə", "stɹˈɛst"}},
        // Forms before "ɹ", before a vowel (the stress mark skipped), at the start and at the end.
        {"the ran", false, {}, {"ðəɹ", "ɹˈæn"}},
        {"the apple", true, {}, {"ðiː", "ˈæpəl"}},
        {"the bat", true, {}, {"ðˈə", "bæt"}},
        {"bat the", true, {}, {"bæt", "ðˈiː"}},
        {"the end", true, {}, {"ðəˈɛnd"}},
        // All-capital words are spelled unless listed in "allcaps" (less "abbrev").
        {"NASA USA BAT", false, {}, {"nˈæsə", "jˌuːˌɛsˈeɪ", "bˌiːˌeɪtˈiː"}},
    });
    EXPECT_EQ(
        tiny().phonemizeClause({Item::hyph({"well", "known"}), Item::hyph({"get", "value"})}, true, {false, false}),
        (std::vector<std::string>{"wˈɛlnˈoʊn", "ɡˈɛtvˈæljuː"}));
    EXPECT_TRUE(tiny().phonemizeClause({}, true, {}).empty());
}

TEST(LuxTtsG2pText, PunctuationShapesClausesAndSpacing) {
    const std::vector<std::pair<std::string, std::string>> table{
        {"", ""},
        {"   ", ""},
        {"alpha, beta.", "ˈælfə, bˈeɪtə."},
        {"Alpha. Beta.", "ˈælfə.bˈeɪtə."},
        {"get-value", "ɡˈɛtvˈæljuː"},
        {"get - value", "ɡˈɛt vˈæljuː"},
        {"get-", "ɡˈɛt"},
        {"e.g", "ˈiː dˈɑːt dʒˈiː"},
        {"e.g.", "ˈiː dˈɑːt dʒˈiː."},
        {"alpha,beta", "ˈælfə bˈeɪtə"},
        {"alpha!beta", "ˈælfə ˈɛkskləmˌeɪʃən bˈeɪtə"},
        {"alpha?beta", "ˈælfəbˈeɪtə"},
        {"alpha... beta", "ˈælfəbˈeɪtə"},
        {"alpha\u2014beta", "ˈælfə; bˈeɪtə"},
        {"alpha \u2013 beta: gamma", "ˈælfə; bˈeɪtə: ɡˈæmə"},
        {"\"alpha beta", "ˈælfə bˈeɪtə"},
        {"alpha \u201Cbeta\u201D", "ˈælfəʔ bˈeɪtə"},
        {"caf\u00E9", "kˈæf ˈiː"},
        {"alpha!!", "ˈælfə ˈɛkskləmˌeɪʃən!"},
        {"alpha?!", "ˈælfə!"},
        {"'alpha", "ˈælfə"},
    };
    for (const auto& [text, expected] : table)
        EXPECT_EQ(tiny().phonemize(text), expected) << text;
}

TEST(LuxTtsG2pText, RawTokensCountScalars) {
    using Token = LuxTtsG2p::RawToken;
    EXPECT_EQ(LuxTtsG2p::rawTokens("don't caf\u00E9 12x"),
              (std::vector<Token>{{"don't", 0, 5}, {"caf", 6, 9}, {"\u00E9", 9, 10}, {"12", 11, 13}, {"x", 13, 14}}));
    EXPECT_EQ(LuxTtsG2p::rawTokens("a''b -"), (std::vector<Token>{{"a''b", 0, 4}, {"-", 5, 6}}));
}
