/*
 * Checks the reading of digit strings as Japanese numbers, from zero up to nine digits, and the
 * switch to reading digit by digit at ten.
 */
#include "Norvox/TTS/Frontend/Japanese/JapaneseNumberReader.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

TEST(JapaneseNumberReader, ReadsDigitsInGroupsOfFour) {
    struct Case {
        const char* digits;
        const char* reading;
    };
    // Groups are cut from the right: 123456789 is 1, 2345 and 6789, read with おく and まん after the
    // first two. A group of zeros drops its unit too, so 100000001 has no まん.
    for (const auto& c : std::vector<Case>{
             {"0", "ゼロ"},
             {"11", "じゅういち"},
             {"10", "じゅう"},
             {"20", "にじゅう"},
             {"101", "ひゃくいち"},
             {"310", "さんびゃくじゅう"},
             {"600", "ろっぴゃく"},
             {"1000", "せん"},
             {"1005", "せんご"},
             {"3800", "さんぜんはっぴゃく"},
             {"8000", "はっせん"},
             {"2024", "にせんにじゅうよん"},
             {"10000", "いちまん"},
             {"11000", "いちまんいっせん"}, // a thousands 1 inside a longer number
             {"20000", "にまん"},
             {"123456789", "いちおくにせんさんびゃくよんじゅうごまんろくせんななひゃくはちじゅうきゅう"},
             {"100000000", "いちおく"},
             {"100010000", "いちおくいちまん"},
             {"100000001", "いちおくいち"},
             {"007", "なな"},
             {"000", "ゼロ"},
             {"1,000", "せん"},
             {"1234567890", "いちにさんよんごろくななはちきゅうゼロ"}, // ten digits one by one
             {"", ""},
         }) {
        EXPECT_EQ(norvox::JapaneseNumberReader::hiragana(c.digits), c.reading) << c.digits;
    }
}
