/*
 * Checks the step from syllables of dictionary phones, each with a stress number, to one IPA
 * string. Stress decides both the mark and, for some vowels, the symbol itself, so most cases are
 * whole words. A phone without an IPA form has to raise an error that names it.
 */
#include "Norvox/TTS/LuxTTS/ResourceBuilder/ArpabetTranscriber.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

TEST(ArpabetTranscriberTest, MarksStressBeforeTheVowelAndVariesTheReducibleVowels) {
    // The mark goes after the opening consonants: "l ow" with stress 1 is "lˈoʊ". Stress also
    // picks the symbol: "ah" is ʌ when stressed and ə when not, "er" is ɜː or ɚ, and "iy" is iː or
    // i.
    const struct {
        std::vector<FestivalSyllable> syllables;
        const char* ipa;
    } cases[] = {
        {{{{"dh", "ax"}, 0}}, "ðə"},
        {{{{"hh", "ax"}, 0}, {{"l", "ow"}, 1}}, "həlˈoʊ"},
        // The first stress-1 syllable is primary, later ones and stress 2 secondary.
        {{{{"aa", "r", "d"}, 1}, {{"v", "aa", "r", "k"}, 1}}, "ˈɑːɹdvˌɑːɹk"},
        {{{{"y", "uw"}, 0}, {{"n", "eh"}, 2}, {{"s", "k", "ow"}, 1}}, "juːnˌɛskˈoʊ"},
        {{{{"ah"}, 1}, {{"ah"}, 0}, {{"er"}, 1}, {{"er"}, 0}, {{"iy"}, 1}, {{"iy"}, 0}}, "ˈʌəˌɜːɚˌiːi"},
        {{{{"g", "ih", "ng"}, 1}}, "ɡˈɪŋ"},
        {{{{"ch", "jh", "sh", "zh", "th", "dh", "y", "r", "hh"}, 0}}, "tʃdʒʃʒθðjɹh"},
        // A syllable without a vowel takes its mark in front.
        {{{{"s", "t"}, 1}}, "ˈst"},
        {{{{"b", "ah"}, 1}, {{"t", "el"}, 0}, {{"dx", "en"}, 1}}, "bˈʌtəlɾˌən"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ArpabetTranscriber::transcribe(c.syllables), c.ipa);
}

TEST(ArpabetTranscriberTest, APhoneWithoutAnIpaFormIsNamed) {
    try {
        ArpabetTranscriber::transcribe({{{"k", "xx"}, 1}});
        // FAIL() records the failure and returns, so a call that does not throw cannot pass
        // unnoticed.
        FAIL() << "no error";
    } catch (const ArpabetTranscriber::Error& error) {
        EXPECT_STREQ(error.what(), "phone \"xx\" has no IPA form");
    }
}

} // namespace
} // namespace norvox
