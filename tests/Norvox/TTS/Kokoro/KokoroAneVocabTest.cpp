/*
 * Checks how phoneme text becomes token ids and how the vocabulary is read from JSON. Encoding
 * looks up one Unicode scalar at a time, drops those not in the map and puts a 0 at both ends,
 * after a length check on the text. Loading skips unsuitable members silently but throws when the
 * file is missing, is not JSON or has no object at the top.
 */
#include "Norvox/TTS/Kokoro/KokoroAneVocab.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/KokoroFixtures.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using norvox::KokoroAneError;
using norvox::KokoroAneVocab;
using testsupport::failureOf;
namespace fixtures = testsupport::kokoro;

namespace {

// Appends the whole UTF-8 string each time, so a symbol of several bytes stays intact.
std::string repeated(const std::string& symbol, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += symbol;
    return text;
}

} // namespace

TEST(KokoroAneVocab, EncodesScalarsBetweenTheBoundaryIdsAndEnforcesTheLengthLimit) {
    // The last two symbols take two bytes each in UTF-8, so a lookup byte by byte would miss them.
    const KokoroAneVocab vocab({{"a", 1}, {"ə", 29}, {"ˈ", 30}});
    struct Case {
        std::string phonemes;
        std::vector<std::int32_t> ids;
    };
    const std::vector<Case> table{
        {"", {0, 0}},   {"aə", {0, 1, 29, 0}}, {"a?ˈ!", {0, 1, 30, 0}}, // unknown symbols are skipped silently
        {"??", {0, 0}}, {"e\u0301", {0, 0}}, // a decomposed letter is two scalars, neither in the map
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.phonemes);
        EXPECT_EQ(vocab.encode(c.phonemes), c.ids);
    }

    // 510 two-byte scalars encode to 512 ids; the limit counts scalars, not bytes or known symbols.
    EXPECT_EQ(vocab.encode(repeated("ə", 510)).size(), 512u);
    // The text has 1020 bytes but counts as 510.
    EXPECT_EQ(KokoroAneVocab::phonemeLength(repeated("ə", 510)), 510u);
    // Only the 500 known symbols would yield ids, 502 with the boundaries, yet 500 + 11 = 511 is
    // refused: unknown symbols count before they are skipped.
    EXPECT_EQ(failureOf<KokoroAneError>([&] { vocab.encode(repeated("ə", 500) + repeated("?", 11)); }),
              "KokoroAne phoneme sequence has 511 characters (max 510).");
}

TEST(KokoroAneVocab, LoadsOneCharacterIntegralMembersAndSkipsTheRest) {
    const testsupport::TempHome home;
    const auto& dir = home.path();
    const auto path = dir / "vocab.json";
    // Of the numbers, "c" is above the 32-bit range, "d" is one below it and "e" has a fraction,
    // while "g" is the largest that fits. Text, a boolean, a two-character key and an empty key
    // are skipped too.
    platform::files::writeAtomically(
        path, R"({"a": 1, "ə": 3.0, "ab": 2, "b": "4", "c": 4294967296, "d": -2147483649, "e": 2.5, "f": true,
                  "g": 2147483647, "": 9, "e\u0301": 7, "a": 5})");
    const auto vocab = KokoroAneVocab::load(platform::files::FileSystem::standard(), path);
    // A later equal key overwrites; an integral 3.0 counts; a decomposed é is one character.
    EXPECT_EQ(vocab.map(), (KokoroAneVocab::Map{{"a", 5}, {"ə", 3}, {"g", 2147483647}, {"e\u0301", 7}}));

    fixtures::writeVocab(dir / "fixture.json");
    EXPECT_EQ(KokoroAneVocab::load(platform::files::FileSystem::standard(), dir / "fixture.json").encode("hə"),
              (std::vector<std::int32_t>{0, 8, 29, 0}));
}

TEST(KokoroAneVocab, RefusesMissingFilesAndNonObjectTopLevels) {
    const testsupport::TempHome home;
    const auto& dir = home.path();
    const auto missing = testsupport::thrown<KokoroAneError>(
        [&] { KokoroAneVocab::load(platform::files::FileSystem::standard(), dir / "none.json"); });
    // Ends the test here if nothing was thrown, as the next line dereferences the result.
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->errorCase(), KokoroAneError::Case::vocabMissing);

    platform::files::writeAtomically(dir / "array.json", "[1, 2]");
    EXPECT_EQ(failureOf<KokoroAneError>(
                  [&] { KokoroAneVocab::load(platform::files::FileSystem::standard(), dir / "array.json"); }),
              "KokoroAne vocab.json at " + (dir / "array.json").string() +
                  " is malformed: expected top-level JSON object");

    platform::files::writeAtomically(dir / "broken.json", "{\"a\": ");
    // Broken syntax surfaces as the parser's own exception, not as KokoroAneError, so a caller has
    // to expect both types.
    EXPECT_THROW(KokoroAneVocab::load(platform::files::FileSystem::standard(), dir / "broken.json"),
                 platform::Json::parse_error);
}
