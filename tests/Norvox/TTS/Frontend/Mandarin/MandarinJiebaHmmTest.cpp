/*
 * Checks the tables of a hidden Markov word segmenter and the segmentation built on them. Two
 * helpers lay out the table files byte by byte, so the parsing tests control every size and code
 * point, and the encoding test sends such bytes through parsing, encoding, disk and loading. The
 * segmentation tests then run on a sample model and on a flat one where only the handling of ties
 * decides the outcome. Throughout, a state's raw value is its index into the tables: B 0, M 1, E
 * 2, S 3.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinJiebaHmm.hpp"
#include "Norvox/TTS/Frontend/Mandarin/JiebaHmmState.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinJiebaHmmTables.hpp"
#include "platform/core/PlatformError.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/MandarinResourceWriter.hpp"
#include "tests/support/TempHome.hpp"

#include <bit>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using norvox::MandarinJiebaHmm;
using Tables = norvox::MandarinJiebaHmmTables;
namespace tts = testsupport::tts;

// Gives count floats that rise by one from value, four bytes each with the lowest byte first:
// floats(4) holds -1.5, -0.5, 0.5 and 1.5 in 16 bytes. Shifting the bit pattern keeps the byte
// order the same on any host.
std::vector<std::uint8_t> floats(std::size_t count, float value = -1.5f) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(value + static_cast<float>(i));
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return out;
}

// Builds one 20-byte emission record: a four-byte code point, lowest byte first, then one float
// for each of the four states. Passing another first value makes two records of the same character
// distinguishable.
std::vector<std::uint8_t> record(std::uint32_t codePoint, float first = -9.0f) {
    std::vector<std::uint8_t> out;
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(codePoint >> shift));
    const auto values = floats(4, first);
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

TEST(MandarinJiebaHmmTables, RefusesWrongSizesAndCodePointsInFileOrder) {
    const auto start = floats(4), trans = floats(16);
    struct Case {
        std::vector<std::uint8_t> start, trans, emit;
        std::string failure;
    };
    // Sizes are checked in the order start, trans, emit: the second case is wrong in all three and
    // names start. An empty emit table is accepted. U+D800 to U+DFFF are surrogates and no
    // characters, so the cases sit on both edges of that range and of the upper limit U+10FFFF.
    for (const auto& c : std::vector<Case>{
             {floats(4), floats(16), {}, "no failure"},
             {std::vector<std::uint8_t>(17), {}, {1}, "Jieba HMM table start has size 17 bytes, expected 16"},
             {start, {}, {1}, "Jieba HMM table trans has size 0 bytes, expected 64"},
             {start, trans, std::vector<std::uint8_t>(21),
              "Jieba HMM table emit (size not a multiple of 20) is truncated"},
             {start, trans, record(0x10FFFF), "no failure"},
             {start, trans, record(0xE000), "no failure"},
             {start, trans, record(0xD800), "Jieba HMM table emit codepoint U+D800 is truncated"},
             {start, trans, record(0xDFFF), "Jieba HMM table emit codepoint U+DFFF is truncated"},
             {start, trans, record(0x110000), "Jieba HMM table emit codepoint U+110000 is truncated"},
         }) {
        EXPECT_EQ(testsupport::failureOf<Tables::LoadError>([&] { (void)Tables::parse(c.start, c.trans, c.emit); }),
                  c.failure);
    }
    const auto empty = Tables::parse(start, trans, {});
    EXPECT_TRUE(empty.emit().empty());
    EXPECT_EQ(empty.start()[3], 1.5);
    // The rows lie one after another in the file, so trans[1][2] is value 1 * 4 + 2 = 6, that is
    // 4.5. Halves have an exact binary form, which is why plain equality works here.
    EXPECT_EQ(empty.trans()[1][2], -1.5 + 6);
}

TEST(MandarinJiebaHmmTables, EncodingReproducesTheFilesWithRecordsInCodePointOrder) {
    const auto start = floats(4, -0.25f), trans = floats(16, -3.0f);
    std::vector<std::uint8_t> emit;
    // 京 twice: the later record counts.
    for (const auto& bytes : {record(0x4EAC, -1.0f), record(0x5317), record(0x4E00), record(0x4EAC, -2.0f)})
        emit.insert(emit.end(), bytes.begin(), bytes.end());
    const auto tables = Tables::parse(start, trans, emit);
    // Four records went in, but the two for U+4EAC collapse into one.
    EXPECT_EQ(tables.emit().size(), 3u);
    const auto files = tables.encoded();
    EXPECT_EQ(files.start, start);
    EXPECT_EQ(files.trans, trans);
    // The expected file has the records sorted, U+4E00, U+4EAC, U+5317, although they were given
    // in another order. U+4EAC carries the floats from -2 up, those of its later record.
    std::vector<std::uint8_t> ascending;
    for (const auto& bytes : {record(0x4E00), record(0x4EAC, -2.0f), record(0x5317)})
        ascending.insert(ascending.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(files.emit, ascending);

    testsupport::TempHome home;
    tts::writeJiebaTables(home.path(), tables);
    const auto loaded = Tables::load(platform::files::FileSystem::standard(), home.path());
    EXPECT_EQ(loaded.encoded().emit, ascending);
    // A missing file surfaces as the platform's own error and not as Tables::LoadError, so a
    // caller that handles bad tables has to expect both kinds.
    const auto missing = testsupport::thrown<platform::PlatformError>(
        [&] { (void)Tables::load(platform::files::FileSystem::standard(), home.path() / "none"); });
    // Has to be an assertion that ends the test, because the next line dereferences the result.
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->domain(), platform::ErrorDomain::posix);
}

// These numbers are fixed by the layout of the table files, so renumbering the states would make
// every lookup read the wrong column. A number outside 0 to 3 gives no state instead of being
// clamped.
TEST(JiebaHmmState, RawValuesIndexTheTables) {
    EXPECT_EQ(norvox::allJiebaHmmStates.size(), 4u);
    EXPECT_EQ(norvox::rawValue(norvox::JiebaHmmState::end), 2);
    EXPECT_EQ(norvox::jiebaHmmStateFromRawValue(3), norvox::JiebaHmmState::single);
    EXPECT_FALSE(norvox::jiebaHmmStateFromRawValue(4).has_value());
    EXPECT_FALSE(norvox::jiebaHmmStateFromRawValue(-1).has_value());
}

// Tables of zero log-probabilities for 甲乙丙丁, with trans[B][E] as given: every path scores
// alike unless B -> E is penalised, so the outcome shows how ties are broken.
MandarinJiebaHmm flatModel(double beginToEnd) {
    std::array<Tables::Row, 4> trans{};
    // The row is the state before and the column the state after, so this is the step from B (0)
    // to E (2). The other transitions stay at zero.
    trans[0][2] = beginToEnd;
    Tables::Emissions emit;
    // Emissions are looked up by the character's UTF-8 text, although the file stores a numeric
    // code point.
    for (const auto* character : {"甲", "乙", "丙", "丁"})
        emit[character] = {0, 0, 0, 0};
    return MandarinJiebaHmm(Tables({0, 0, 0, 0}, trans, std::move(emit)));
}

// B opens a word, M continues it, E closes it and S is a word of one character, so the path B E B
// E cuts 甲乙丙丁 into 甲乙 and 丙丁. When scores are equal the outcome depends on the order in which
// predecessors are tried, so changing that order changes the words even though no score differs.
TEST(MandarinJiebaHmm, SegmentsWithTiesToTheFirstListedPredecessorAndToAFinalE) {
    const MandarinJiebaHmm model(tts::sampleJiebaTables());
    // Empty text gives no words at all, not one empty word.
    EXPECT_TRUE(model.segment("").empty());
    EXPECT_EQ(model.segment("我"), std::vector<std::string>{"我"});
    EXPECT_EQ(model.segment("我爱北京天安门"), (std::vector<std::string>{"我", "爱", "北京", "天安门"}));
    // Equal final E and S: the run ends in a word of two characters.
    EXPECT_EQ(flatModel(0).segment("甲乙"), std::vector<std::string>{"甲乙"});
    // B after equal E and S points to E (B E B E); with S it would read S S B E.
    EXPECT_EQ(flatModel(0).segment("甲乙丙丁"), (std::vector<std::string>{"甲乙", "丙丁"}));
    // E prefers M once B -> E costs; M after equal M and B points to M (B M M E), with B it would read S B M E.
    EXPECT_EQ(flatModel(-100).segment("甲乙丙丁"), std::vector<std::string>{"甲乙丙丁"});
}

TEST(MandarinJiebaHmm, EveryCharacterLandsInExactlyOneWord) {
    const MandarinJiebaHmm model(tts::sampleJiebaTables());
    // Mixes common hanzi with a rare one, ASCII, an accented letter and an emoji made of two code
    // points, so that characters of different byte lengths meet within one text.
    const std::vector<std::string> alphabet{"我", "爱", "北", "京", "天", "安", "门", "的", "龘", "a", "é", "👍🏽"};
    // The fixed seed makes every run produce the same texts, so a failing round can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        // Lengths run from 0 to 11, which lets empty texts occur as well.
        const auto length = random() % 12;
        for (std::size_t i = 0; i < length; ++i)
            text += alphabet[random() % alphabet.size()];
        std::string joined;
        for (const auto& word : model.segment(text))
            joined += word;
        // Equality with the input rules out lost, doubled and reordered characters in one check.
        // The assertion ends the test at the first bad text.
        ASSERT_EQ(joined, text);
    }
    // Characters the table lacks still end in E or S.
    std::string joined;
    // A path ending in B or M would leave its last word open, and the characters of that word
    // could be missing from the joined text.
    for (const auto& word : model.segment("龘龘龘"))
        joined += word;
    EXPECT_EQ(joined, "龘龘龘");
}

} // namespace
