/*
 * Checks how the binary dictionary files are validated, searched and read. Most inputs start from
 * a well-formed sample that is then damaged in one spot, so the expected message shows which check
 * caught it and which check runs first. The lexicon tests work on bytes in memory, going from key
 * to token and from offset to feature text. The dictionary tests load a whole folder, where the
 * files must also agree with each other.
 */
#include "Norvox/TTS/Frontend/Japanese/JapaneseMecabDictionary.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/JapaneseDictionaryWriter.hpp"
#include "tests/support/TempHome.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using norvox::JapaneseMecabDictionary;
using norvox::JapaneseMecabLexicon;
namespace tts = testsupport::tts;

// The span borrows the string's bytes without copying, so the string must outlive it. Passing a
// temporary is fine only within the same full expression.
std::span<const std::uint8_t> view(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Load failures share this frame, so the cases below spell out just the part that differs.
std::string notLoaded(const std::string& text) {
    return "KokoroAne model '" + text + "' not loaded. Call initialize() first.";
}

TEST(JapaneseMecabDictionary, RefusesMalformedFilesWithTheirTexts) {
    const auto spec = tts::sampleJapaneseDictionary();
    const auto goodLexicon = tts::japaneseLexiconBytes(spec.words, 2);
    // Patches a copy and leaves the good bytes alone, so one case can't affect the next.
    const auto withLexiconField = [&](std::size_t offset, std::uint32_t value) {
        auto bytes = goodLexicon;
        tts::patchU32(bytes, offset, value);
        return bytes;
    };
    // Just the 72-byte header with its size fields at zero. The length then matches what the
    // header implies, which leaves the empty sections as the reason to refuse it.
    std::vector<std::uint8_t> headerOnly(goodLexicon.begin(), goodLexicon.begin() + 72);
    for (const std::size_t field : {12, 16, 20, 24, 28, 32})
        tts::patchU32(headerOnly, field, 0);
    // Two faults at once: the expected message names the version, so that check must come before
    // the length check.
    auto wrongVersionAndLength = withLexiconField(4, 101);
    wrongVersionAndLength.push_back(0);
    auto oneLong = goodLexicon;
    oneLong.push_back(0);
    // Well formed by itself, but built for 3 contexts. It can be refused only by comparing it with
    // the 2×2 of matrix.bin.
    const auto threeContexts = tts::japaneseLexiconBytes(spec.words, 3);
    const auto oneCategory = tts::japaneseCharBytes({{.name = "DEFAULT"}});
    // 4 bytes of count, 32 for the one category name and 4 for each of 65,535 code points: 4 + 32
    // + 262,140 = 262,176.
    ASSERT_EQ(oneCategory.size(), 262176u);
    auto shortChar = oneCategory;
    shortChar.pop_back();

    struct Case {
        const char* file;
        std::vector<std::uint8_t> bytes;
        std::string failure; // empty: loads
    };
    // The sizes patched to 12 and 8 are not zero, yet still count as an empty section, and that is
    // reported before the length mismatch they cause. The 0×2 matrix has exactly the 4 bytes its
    // header calls for, so it is refused for the zero, not for its length.
    for (const auto& c : std::vector<Case>{
             {"sys.dic", headerOnly, notLoaded("MeCab dictionary sys.dic has an empty section")},
             {"sys.dic", withLexiconField(24, 12), notLoaded("MeCab dictionary sys.dic has an empty section")},
             {"unk.dic", withLexiconField(28, 8), notLoaded("MeCab dictionary unk.dic has an empty section")},
             {"sys.dic", wrongVersionAndLength, notLoaded("MeCab dictionary sys.dic has version 101, expected 102")},
             {"sys.dic", oneLong,
              notLoaded("MeCab dictionary sys.dic is " + std::to_string(oneLong.size()) + " bytes, header implies " +
                        std::to_string(goodLexicon.size()))},
             {"unk.dic", std::vector<std::uint8_t>(71, 0), notLoaded("MeCab dictionary unk.dic is truncated")},
             {"char.bin", oneCategory, ""},
             {"char.bin", shortChar, notLoaded("MeCab char.bin is 262175 bytes with 1 categories")},
             {"char.bin", {1, 0, 0}, notLoaded("MeCab char.bin is truncated")},
             {"matrix.bin", {2, 0, 2, 0, 0, 0}, notLoaded("MeCab matrix.bin is 6 bytes for 2×2 contexts")},
             {"matrix.bin", {0, 0, 2, 0}, notLoaded("MeCab matrix.bin is 4 bytes for 0×2 contexts")},
             {"matrix.bin", {2, 0, 2}, notLoaded("MeCab matrix.bin is truncated")},
             {"sys.dic", threeContexts, notLoaded("MeCab dictionary contexts 3×3 do not match matrix.bin 2×2")},
         }) {
        testsupport::TempHome home;
        // A complete good dictionary goes in first and one file is then replaced, so a failure can
        // come only from that file.
        tts::writeJapaneseDictionary(home.path(), spec);
        tts::writeBytes(home.path() / c.file, c.bytes);
        const auto failure =
            testsupport::failureOf<norvox::KokoroAneError>([&] { JapaneseMecabDictionary dictionary(home.path()); });
        EXPECT_EQ(failure, c.failure.empty() ? "no failure" : c.failure) << c.file;
    }
}

TEST(JapaneseMecabDictionary, MissingFileIsTheFileLayersErrorAndAssetsAreCheckedByName) {
    testsupport::TempHome home;
    tts::writeJapaneseDictionary(home.path(), tts::sampleJapaneseDictionary());
    platform::files::removeAll(platform::files::FileSystem::standard(), home.path() / "matrix.bin");
    const auto missing =
        testsupport::thrown<platform::PlatformError>([&] { JapaneseMecabDictionary dictionary(home.path()); });
    ASSERT_TRUE(missing.has_value());
    // A missing file surfaces as the file layer's own error type, not as the "not loaded" error
    // used for bad contents.
    EXPECT_EQ(missing->domain(), platform::ErrorDomain::posix);

    tts::writeBytes(home.path() / "ja_words.txt", {});
    tts::writeBytes(home.path() / "other.txt", {'x'});
    EXPECT_EQ(testsupport::failureOf(
                  [&] { JapaneseMecabDictionary::validateAsset("ja_words.txt", home.path() / "ja_words.txt"); }),
              notLoaded("Japanese G2P asset ja_words.txt is empty"));
    // One byte is enough for the word list, since its check asks only that it isn't empty.
    EXPECT_EQ(testsupport::failureOf(
                  [&] { JapaneseMecabDictionary::validateAsset("ja_words.txt", home.path() / "other.txt"); }),
              "no failure");
    // The same one-byte file now fails: the asset name passed in picks the check, not the name on
    // disk.
    EXPECT_EQ(
        testsupport::failureOf([&] { JapaneseMecabDictionary::validateAsset("unk.dic", home.path() / "other.txt"); }),
        notLoaded("MeCab dictionary unk.dic is truncated"));
    EXPECT_EQ(
        testsupport::failureOf([&] { JapaneseMecabDictionary::validateAsset("char.bin", home.path() / "char.bin"); }),
        "no failure");
}

TEST(JapaneseMecabLexicon, PrefixSearchFindsStoredKeysShortestFirst) {
    // The last argument adds keys with raw stored values. The low byte is the number of tokens and
    // the rest is the first token's index: 0x0301 is one token at 3, 0x0300 is none at 3, and
    // 0x7F01 is one at 127, far past the four tokens here.
    const auto bytes = tts::japaneseLexiconBytes({{.surface = "a", .cost = -7, .feature = "a,*,c"},
                                                  {.surface = "ab", .left = 1, .right = 1, .feature = "one"},
                                                  {.surface = "abc", .feature = "x,y,z,w"},
                                                  {.surface = "abc", .cost = 3, .feature = "second"}},
                                                 2, {{"", 0x0301}, {"b", 0x0300}, {"bb", 0x7F01}});
    const JapaneseMecabLexicon lexicon(bytes, "sys.dic");

    const std::string text = "abcd";
    std::vector<std::size_t> lengths;
    for (const auto& entry : lexicon.entries(view(text), 0))
        lengths.push_back(entry.byteLength);
    // The empty key (token 3), then a, ab and the two tokens of abc.
    EXPECT_EQ(lengths, (std::vector<std::size_t>{0, 1, 2, 3, 3}));
    EXPECT_EQ(lexicon.entries(view(text), 0)[1].cost, -7);
    // Offset 4 is the end of the text, where the empty key still matches and nothing else can.
    EXPECT_EQ(lexicon.entries(view(text), 4),
              (std::vector<JapaneseMecabLexicon::Entry>{lexicon.entries(view(text), 0)[0]}));
    // "b" stores a value naming no token, "bb" one naming tokens past the table.
    EXPECT_EQ(lexicon.commonPrefixSearch(view(text), 1),
              (std::vector<JapaneseMecabLexicon::PrefixMatch>{{0x0301, 0}, {0x0300, 1}}));
    EXPECT_TRUE(lexicon.entries("b").empty());
    EXPECT_TRUE(lexicon.entries("bb").empty());
    // Lookup by string takes the whole key: two tokens for abc, without those of its prefixes a
    // and ab.
    EXPECT_EQ(lexicon.entries("abc").size(), 2u);
    EXPECT_TRUE(lexicon.entries("KANJI").empty());
}

TEST(JapaneseMecabLexicon, FeaturesTakeThreeFieldsAndStayInsideTheirArea) {
    auto bytes =
        tts::japaneseLexiconBytes({{.surface = "a", .feature = "a,*,c"}, {.surface = "b", .feature = "one"}}, 2);
    const JapaneseMecabLexicon lexicon(bytes, "sys.dic");
    using Feature = JapaneseMecabLexicon::Feature;
    EXPECT_EQ(lexicon.feature(0), (Feature{"a", "", "c"}));
    // Features are addressed by byte offset. "a,*,c" and its NUL take 6 bytes, so "one" starts at
    // 6 and the area ends at 10, which is why offset 10 gives an empty feature.
    EXPECT_EQ(lexicon.feature(6), (Feature{"one", "", ""}));
    EXPECT_EQ(lexicon.feature(10), Feature{});
    EXPECT_EQ(lexicon.feature(-1), Feature{});

    bytes.back() = 'x'; // the last text loses its NUL: it ends with the area
    const JapaneseMecabLexicon unterminated(bytes, "sys.dic");
    EXPECT_EQ(unterminated.feature(6), (Feature{"onex", "", ""}));
}

TEST(JapaneseMecabDictionary, CharacterInfoAndConnectionCosts) {
    testsupport::TempHome home;
    auto spec = tts::sampleJapaneseDictionary();
    // Different costs for (1, 0) and (0, 1) make a swapped pair of contexts show up as a wrong
    // number.
    spec.costs = {{{1, 0}, -5}, {{0, 1}, 9}};
    tts::writeJapaneseDictionary(home.path(), spec);
    const JapaneseMecabDictionary dictionary(home.path());

    EXPECT_EQ(dictionary.categoryNames().size(), 8u);
    EXPECT_EQ(dictionary.categoryNames()[6], "HIRAGANA");
    using CharInfo = JapaneseMecabDictionary::CharInfo;
    EXPECT_EQ(dictionary.charInfo(U'あ'),
              (CharInfo{.categorySet = 1u << 6, .defaultCategory = 6, .unknownLength = 2, .group = true}));
    EXPECT_EQ(dictionary.charInfo(U'ア').invoke, true);
    EXPECT_EQ(dictionary.charInfo(U'\U0001F600'), dictionary.charInfo(U'\0'));
    // The table stops at 0xFFFE, so 0xFFFF falls back to the entry of code point 0, just like code
    // points above 16 bits.
    EXPECT_EQ(dictionary.charInfo(0xFFFF), dictionary.charInfo(U'\0'));

    EXPECT_EQ(dictionary.connectionCost(1, 0), -5);
    EXPECT_EQ(dictionary.connectionCost(0, 1), 9);
    // With 2 contexts, 2 is the first index out of range. It costs 0 instead of reading past the
    // matrix.
    EXPECT_EQ(dictionary.connectionCost(2, 0), 0);
    EXPECT_EQ(dictionary.connectionCost(0, 2), 0);
}

} // namespace
