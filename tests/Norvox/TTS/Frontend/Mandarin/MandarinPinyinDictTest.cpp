/*
 * Checks the reader of the two binary pinyin files, one for single characters and one for phrases.
 * Well-formed bytes come from the resource writers; two helpers then shorten or lengthen them so
 * that reading stops at a chosen place, and the error must name that place. The last test goes
 * through real files to fix the order in which they are read.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinPinyinDict.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/MandarinResourceWriter.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>
#include <span>
#include <string>
#include <vector>

namespace {

using norvox::MandarinPinyinDict;
namespace tts = testsupport::tts;

// Works on its own copy, so the caller's bytes can serve several cases. dropped must not exceed
// the size, or the unsigned subtraction wraps round to a huge length.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> bytes, std::size_t dropped) {
    bytes.resize(bytes.size() - dropped);
    return bytes;
}

// The added bytes are zeros on purpose: once there are enough for a record header, they read as an
// entry with a count of zero.
std::vector<std::uint8_t> plus(std::vector<std::uint8_t> bytes, std::size_t stray) {
    bytes.insert(bytes.end(), stray, 0);
    return bytes;
}

TEST(MandarinPinyinDict, ParsesRecordsKeepingTheLaterOfARepeatedKey) {
    // The second record for U+597D replaces the first outright: hāo alone remains, and the lists
    // are not joined. An entry without readings and one with a single empty reading are both kept,
    // and they stay different.
    const auto singles = MandarinPinyinDict::parseSingles(
        tts::pinyinSinglesBytes({{0x597D, {"hǎo", "hào"}}, {0x4E00, {}}, {0x4F60, {""}}, {0x597D, {"hāo"}}}));
    EXPECT_EQ(singles.at(0x597D), std::vector<std::string>{"hāo"});
    EXPECT_TRUE(singles.at(0x4E00).empty());
    EXPECT_EQ(singles.at(0x4F60), std::vector<std::string>{""});

    const auto phrases = MandarinPinyinDict::parsePhrases(
        tts::pinyinPhrasesBytes({{"银行", {"yín", "háng"}}, {"", {}}, {"北京大学", {"běi", "jīng", "dà", "xué"}}}));
    EXPECT_EQ(phrases.at("银行"), (std::vector<std::string>{"yín", "háng"}));
    EXPECT_TRUE(phrases.at("").empty());

    const MandarinPinyinDict dictionary(phrases, singles);
    // Counts characters, not bytes: 北京大学 is 4 here but 12 bytes in UTF-8.
    EXPECT_EQ(dictionary.maxPhraseCharCount(), 4);
    // Even without a phrase the longest length is 1, not 0.
    EXPECT_EQ(MandarinPinyinDict({}, {}).maxPhraseCharCount(), 1);
    EXPECT_TRUE(MandarinPinyinDict::parseSingles({}).empty());
    EXPECT_TRUE(MandarinPinyinDict::parsePhrases({}).empty());
    ASSERT_NE(dictionary.singleReadings("好"), nullptr);
    EXPECT_EQ(dictionary.singleReadings("吗"), nullptr);
    EXPECT_NE(dictionary.phraseReadings("银行"), nullptr);
}

TEST(MandarinPinyinDict, NamesThePlaceWhereReadingFailed) {
    const auto singles = tts::pinyinSinglesBytes({{0x597D, {"hǎo", "hào"}}});
    const auto phrases = tts::pinyinPhrasesBytes({{"银行", {"yín", "háng"}}});
    // \xC3 announces a second byte that never comes. The bad phrase key below is cut the same way,
    // two bytes of a three-byte character, and \xFF cannot occur in UTF-8 at all.
    const auto badSingle = tts::pinyinSinglesBytes({{0x597D, {"h\xC3"}}});
    const auto badKey = tts::pinyinPhrasesBytes({{"\xE9\x93", {"yín"}}});
    const auto badPhraseReading = tts::pinyinPhrasesBytes({{"银行", {"\xFF"}}});
    struct Case {
        bool singleFile;
        std::vector<std::uint8_t> bytes;
        const char* place; // empty: parses
    };
    // A singles record opens with five bytes, so one or four stray bytes break off in the header,
    // while five form a whole record. A phrase record has three bytes before its key: the first 8
    // bytes leave the six of 银行 one short, and the first 9 end just where the first reading should
    // begin.
    for (const auto& c : std::vector<Case>{
             {true, plus(singles, 1), "singles"},
             {true, plus(singles, 4), "singles"},
             {true, plus(singles, 5), ""}, // a record of code point 0 with no readings
             {true, std::vector<std::uint8_t>(singles.begin(), singles.begin() + 5), "singles pinyin"},
             {true, cut(singles, 1), "singles pinyin payload"},
             {true, badSingle, "singles pinyin utf8"},
             {false, plus(phrases, 1), "phrases"},
             {false, plus(phrases, 2), "phrases"},
             {false, std::vector<std::uint8_t>(phrases.begin(), phrases.begin() + 8), "phrases payload"},
             {false, badKey, "phrases utf8"},
             {false, std::vector<std::uint8_t>(phrases.begin(), phrases.begin() + 9), "phrases pinyin"},
             {false, cut(phrases, 1), "phrases pinyin payload"},
             {false, badPhraseReading, "phrases pinyin utf8"},
         }) {
        const auto failure = testsupport::failureOf<MandarinPinyinDict::LoadError>([&] {
            if (c.singleFile)
                (void)MandarinPinyinDict::parseSingles(c.bytes);
            else
                (void)MandarinPinyinDict::parsePhrases(c.bytes);
        });
        // An empty place marks the case that must parse. For it failureOf returns "no failure",
        // the text it gives when nothing is thrown.
        const std::string expected =
            *c.place ? "Mandarin G2P dict " + std::string(c.place) + " is truncated" : "no failure";
        EXPECT_EQ(failure, expected) << c.place;
    }
}

TEST(MandarinPinyinDict, LoadReadsTheSinglesFirst) {
    testsupport::TempHome home;
    auto& files = platform::files::FileSystem::standard();
    const auto singlesPath = home.path() / "pinyin_single.bin", phrasesPath = home.path() / "pinyin_phrases.bin";
    // One byte is less than a record header, so the singles file breaks at once.
    platform::files::writeAtomically(singlesPath, std::string("\x01", 1));
    // Broken singles fail before the missing phrase file is opened.
    EXPECT_EQ(testsupport::failureOf([&] { (void)MandarinPinyinDict::load(files, singlesPath, phrasesPath); }),
              "Mandarin G2P dict singles is truncated");
    // With valid singles in place the load gets as far as the phrase file, and its absence now
    // shows as a platform error instead of a LoadError.
    const auto bytes = tts::pinyinSinglesBytes({{0x4F60, {"nǐ"}}});
    platform::files::writeAtomically(singlesPath, std::as_bytes(std::span(bytes)));
    EXPECT_TRUE(testsupport::thrown<platform::PlatformError>([&] {
                    (void)MandarinPinyinDict::load(files, singlesPath, phrasesPath);
                }).has_value());
    // An empty phrase file counts as a table without phrases, so the load succeeds.
    platform::files::writeAtomically(phrasesPath, std::string());
    EXPECT_EQ(MandarinPinyinDict::load(files, singlesPath, phrasesPath).singles().size(), 1u);
}

} // namespace
