/*
 * Fixes the constant facts about the KokoroAne variants: their names, default voices, repositories
 * and voice lists. One test compares each variant with a table row, the other checks the order of
 * the lists and how the size limits relate. Code that looks up a voice or a repository by variant
 * depends on these values agreeing with each other.
 */
#include "Norvox/TTS/Frontend/Common/KokoroAneVariant.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneConstants.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

using norvox::KokoroAneVariant;
using norvox::Repo;
namespace constants = norvox::KokoroAneConstants;

TEST(KokoroAneVariant, FactsOfEachVariant) {
    struct Case {
        KokoroAneVariant variant;
        const char* raw;
        const char* defaultVoice;
        Repo repo;
        bool voicesSubdir;
        std::size_t voiceCount;
    };
    // Listed in the order of allKokoroAneVariants, which the loop relies on. English, Spanish and
    // French share one repository without a voices subfolder; Mandarin and Japanese each have
    // their own, with one.
    const std::vector<Case> table{
        {KokoroAneVariant::english, "english", "af_heart", Repo::kokoroAne, false, 54},
        {KokoroAneVariant::mandarin, "mandarin", "zf_001", Repo::kokoroAneZh, true, 103},
        {KokoroAneVariant::japanese, "japanese", "jf_alpha", Repo::kokoroAneJa, true, 5},
        {KokoroAneVariant::spanish, "spanish", "ef_dora", Repo::kokoroAne, false, 3},
        {KokoroAneVariant::french, "french", "ff_siwis", Repo::kokoroAne, false, 1},
    };
    // Stops the test before the loop could index past a shorter variant list.
    ASSERT_EQ(norvox::allKokoroAneVariants.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& c = table[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(norvox::allKokoroAneVariants[i], c.variant);
        EXPECT_EQ(norvox::rawValue(c.variant), c.raw);
        EXPECT_EQ(norvox::kokoroAneVariantFromRawValue(c.raw), c.variant);
        EXPECT_EQ(norvox::defaultVoice(c.variant), c.defaultVoice);
        EXPECT_EQ(norvox::repo(c.variant), c.repo);
        EXPECT_EQ(norvox::useVoicesSubdir(c.variant), c.voicesSubdir);
        const auto voices = norvox::knownVoices(c.variant);
        EXPECT_EQ(voices.size(), c.voiceCount);
        // A default voice outside the known list would name a voice that its own variant does not
        // offer.
        EXPECT_NE(std::ranges::find(voices, c.defaultVoice), voices.end());
        EXPECT_EQ(std::set(voices.begin(), voices.end()).size(), voices.size()) << "a voice listed twice";
    }
    // Names are matched exactly: no case folding, no language codes and no trimming.
    for (const char* notRaw : {"English", "en", "ENGLISH", "", "french "}) {
        EXPECT_EQ(norvox::kokoroAneVariantFromRawValue(notRaw), std::nullopt) << notRaw;
    }
}

TEST(KokoroAneConstants, ListsKeepTheRepositoryOrder) {
    const auto english = constants::englishVoices();
    EXPECT_EQ(english.front(), "af_alloy");
    // The English default voice stands fourth, so the first entry of a list must not be taken for
    // the default.
    EXPECT_EQ(english[3], "af_heart");
    EXPECT_EQ(english.back(), "zm_yunyang");
    const auto mandarin = constants::mandarinVoices();
    EXPECT_EQ((std::vector<std::string_view>(mandarin.begin(), mandarin.begin() + 4)),
              (std::vector<std::string_view>{"af_maple", "af_sol", "bf_vale", "zf_001"}));
    // Three voices with other prefixes come first and 55 zf voices follow, so index 3 + 55 = 58 is
    // the first zm voice.
    EXPECT_EQ(mandarin[58], "zm_009"); // the male voices follow the 55 female ones
    EXPECT_EQ(mandarin.back(), "zm_100");
    EXPECT_EQ(
        (std::vector<std::string_view>(constants::japaneseG2PFiles().begin(), constants::japaneseG2PFiles().end())),
        (std::vector<std::string_view>{"sys.dic", "unk.dic", "char.bin", "matrix.bin", "ja_words.txt"}));
    // Both limits are tied to maxPhonemeLength: the input holds two tokens more than the longest
    // phoneme sequence, and a voice pack has as many rows as that sequence has phonemes. Changing
    // one value alone breaks the match.
    EXPECT_EQ(constants::maxInputTokens, constants::maxPhonemeLength + 2);
    EXPECT_EQ(constants::voicePackRows, constants::maxPhonemeLength);
}
