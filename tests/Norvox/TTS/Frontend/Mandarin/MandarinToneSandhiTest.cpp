/*
 * Checks tone changes on space-separated pinyin such as "ni3 hao3": each row is parsed into
 * syllables, changed in place by one of the two appliers, printed back and compared with the
 * expected text. The first test passes syllables alone; the second adds word ranges and tags and
 * shows where these hold a change back.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinToneSandhi.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinToneSandhiPOS.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Syllable = norvox::MandarinPinyinNormalizer::Syllable;
using Words = std::vector<std::pair<std::size_t, std::size_t>>;

// "yi1 ge4" as syllables, and back.
std::vector<Syllable> syllables(const std::string& text) {
    // The last character of a token is its tone digit, so "yi1" becomes base "yi" and tone 1; a
    // token without a digit at the end would give a wrong base and tone.
    std::vector<Syllable> list;
    std::istringstream in(text);
    for (std::string token; in >> token;)
        list.push_back({token.substr(0, token.size() - 1), token.back() - '0'});
    return list;
}

std::string text(const std::vector<Syllable>& list) {
    std::string out;
    for (const auto& syllable : list)
        out += (out.empty() ? "" : " ") + syllable.base + std::to_string(syllable.tone);
    return out;
}

TEST(MandarinToneSandhi, AppliesBuYiAndThirdToneRules) {
    struct Case {
        const char* input;
        const char* output;
    };
    // In "yi1 bu4 shi4" yi must be judged against the tone 4 bu came in with: a bu already lowered
    // to 2 would no longer be the fourth tone that turns yi into yi2.
    for (const auto& c : std::vector<Case>{
             {"yi1 ge4", "yi2 ge4"},
             {"yi1 tian1", "yi4 tian1"},
             {"yi1 ma5", "yi1 ma5"},
             {"bu4 shi4", "bu2 shi4"},
             {"bu4 hao3", "bu4 hao3"},
             {"ni3 hao3", "ni2 hao3"},
             {"wo3 hen3 hao3", "wo2 hen2 hao3"},
             {"yi1 bu4 shi4", "yi2 bu2 shi4"},
             {"bu4 bu4", "bu2 bu4"},
             {"hao3", "hao3"},
             {"shi4 bu4 shi4", "shi4 bu2 shi4"},
         }) {
        auto list = syllables(c.input);
        norvox::MandarinToneSandhi::apply(list);
        EXPECT_EQ(text(list), c.output) << c.input;
    }
}

TEST(MandarinToneSandhiPOS, UsesWordsAndTagsAndStaysInsideBothLists) {
    struct Case {
        const char* input;
        Words words;
        std::vector<std::string> tags;
        const char* output;
    };
    // Word ranges are half-open. In "wo3 hen3 hao3 ma3" hen keeps its tone before the two-syllable
    // word after it, while in "ni3 hao3" the change does cross into a one-syllable word.
    for (const auto& c : std::vector<Case>{
             {"shi4 bu4 shi4", {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, "shi4 bu4 shi4"},
             {"yi1 ge4", {{0, 1}, {1, 2}}, {"m", "q"}, "yi1 ge4"},
             {"yi1 ge4", {{0, 2}}, {"m"}, "yi2 ge4"},
             {"wo3 hen3 hao3 ma3", {{0, 2}, {2, 4}}, {"r", "a"}, "wo2 hen3 hao2 ma3"},
             {"ni3 hao3", {{0, 1}, {1, 2}}, {"r", "a"}, "ni2 hao3"},
             {"ni3 hao3 ma3", {}, {}, "ni3 hao3 ma3"},                       // no words: bu and yi rules only
             {"yi1 ge4", {{0, 1}}, {}, "yi2 ge4"},                           // a word without a tag is untagged
             {"ni3 hao3 ma3", {{0, 2}, {2, 9}}, {"a", "b"}, "ni2 hao2 ma3"}, // clamped to [2, 3)
             {"ni3 hao3", {{5, 9}, {1, 0}}, {"a", "b"}, "ni3 hao3"},         // outside or inverted: empty
         }) {
        auto list = syllables(c.input);
        norvox::MandarinToneSandhiPOS::apply(list, c.words, c.tags);
        EXPECT_EQ(text(list), c.output) << c.input;
    }
}

} // namespace
