#include "Norvox/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "tests/Norvox/TTS/LuxTTS/LuxTtsTinyG2p.hpp"

#include <gtest/gtest.h>

using luxttstest::tiny;
using norvox::LuxTtsG2p;

TEST(LuxTtsG2pOov, CamelPartsSplitAtCaseChanges) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> table{
        {"getValue", {"get", "Value"}},
        {"HTTPServer", {"HTTP", "Server"}},
        {"MaxValue2go", {"Max", "Value", "2go"}},
        {"x2y", {"x", "2y"}},
        {"lowercase", {"lowercase"}},
        {"ABC", {"ABC"}},
        {"O'Neil", {"O'", "Neil"}},
        {"", {}},
    };
    for (const auto& [word, parts] : table)
        EXPECT_EQ(LuxTtsG2p::camelParts(word), parts) << word;
}

TEST(LuxTtsG2pOov, EndingsFollowTheStemsLastPhone) {
    const std::vector<std::pair<std::string, std::string>> table{
        {"cats", "kˈæts"},                            // voiceless
        {"dog's", "dˈɔɡz"},                           // voiced
        {"bus's", "bˈʌsɪz"},                          // sibilant
        {"dogs'", "dˈɔɡz"},  {"Dog\u2019s", "dˈɔɡz"}, // a curly apostrophe counts as a straight one
    };
    for (const auto& [word, expected] : table)
        EXPECT_EQ(tiny().oovPron(word), expected) << word;
    EXPECT_EQ(LuxTtsG2p::suffixS(""), "");
    EXPECT_EQ(LuxTtsG2p::suffixS("ʃ"), "ʃɪz");
    EXPECT_EQ(LuxTtsG2p::suffixS("kiː"), "kiːz");
}

TEST(LuxTtsG2pOov, UnknownWordsAreSpelledOrSplit) {
    const std::vector<std::pair<std::string, std::string>> table{
        {"zq", "zˌiːkjˈuː"},                        // two lower-case letters: ˌ on the first, ˈ on the last
        {"fq", "ˌkjˈuː"},                           // a letter without name gives the bare mark
        {"xq", "ˌkskjˈuː"},                         // a name without a vowel takes the mark in front
        {"QS9", "kjˌuːˈɛs"},                        // an initialism with a digit: the digit is silent
        {"getValue", "ɡˈɛt vˈæljuː"},               // known parts lend their mid form
        {"HTTPServer", "ˌeɪtʃtˌiːtˌiːpˈiː sˈɜːvɚ"}, // the initialism part is spelled again
        {"getZq", "ɡˈɛt zˌiːkjˈuː"},                // an unknown part goes through the fallbacks again
        {"aB", "ˈeɪ bˈiː"},                         // single-letter parts are letter names with ˈ
        {"1234", ""},                               // nothing pronounceable
    };
    for (const auto& [word, expected] : table)
        EXPECT_EQ(tiny().oovPron(word), expected) << word;
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("dʒˈiː", "ˌ"), "dʒˌiː");
}
