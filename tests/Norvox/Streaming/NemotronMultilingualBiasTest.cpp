/*
 * Checks how custom vocabulary terms change which token is chosen. The first tests drive the bias
 * object alone over a small hand-made piece table: `make` builds it from terms, `observe` moves it
 * along with each chosen token, and `candidates` lists the pieces to boost next. The later tests
 * go through the manager, which adds those boosts to a step's logits in `selectToken`, and check
 * when it can have a bias at all. Terms have to be set after the tokenizer is in place, since they
 * are matched against its pieces.
 */
#include "Norvox/Streaming/NemotronVocabularyBias.hpp"
#include "platform/core/Environment.hpp"
#include "tests/Norvox/Streaming/NemotronMultilingualFixture.hpp"
#include "tests/support/MultiArrays.hpp"

#include <algorithm>

namespace nemomltest {
namespace {

using norvox::CustomVocabularyTerm;
using norvox::NemotronVocabularyBias;
using platform::coreml::MLMultiArrayDataType;
using Pieces = std::map<std::int64_t, std::string>;

// Holds several ways to begin "new" and "york", two spellings of "▁new" that differ only in case,
// a blank, a language tag and an unrelated word. Each of them should either be boosted or be left
// out for its own reason.
const Pieces cityPieces{{0, "\u2581new"}, {1, "\u2581y"}, {2, "\u2581yo"}, {3, "\u2581york"}, {4, "\u2581n"},
                        {5, "\u2581ne"},  {6, "<blank>"}, {7, "<fr>"},     {8, "\u2581cat"},  {9, "\u2581New"}};

// Keyed by token id, so comparisons do not depend on the order in which the candidates are listed.
std::map<std::int64_t, float> boosts(NemotronVocabularyBias& bias) {
    std::map<std::int64_t, float> byId;
    for (const auto& candidate : bias.candidates())
        byId[candidate.tokenId] = candidate.boost;
    return byId;
}

TEST(NemotronVocabularyBiasTrie, BuildsOnlyFromUsableTerms) {
    EXPECT_FALSE(NemotronVocabularyBias::make({}, cityPieces, 4.5f));
    EXPECT_FALSE(NemotronVocabularyBias::make(
        {CustomVocabularyTerm("New York", 0.0f), CustomVocabularyTerm("New York", -1.0f)}, cityPieces, 4.5f));
    // Two Latin letters are too short to be used, while two Chinese characters on the next line
    // are enough. A term that is too short itself still counts when one of its aliases is long
    // enough.
    EXPECT_FALSE(NemotronVocabularyBias::make({CustomVocabularyTerm("NY")}, cityPieces, 4.5f));
    EXPECT_TRUE(NemotronVocabularyBias::make({CustomVocabularyTerm("\u6771\u4EAC")}, cityPieces, 4.5f));
    EXPECT_TRUE(NemotronVocabularyBias::make(
        {CustomVocabularyTerm("NY", std::nullopt, std::vector<std::string>{"Big Apple"})}, cityPieces, 4.5f));
    // The text is lowercased, the run of two spaces counts as one, and each word gets the mark its
    // first piece carries. Chinese characters get no mark, and the space between them disappears.
    EXPECT_EQ(NemotronVocabularyBias::pieceForm("New  York"), U"\u2581new\u2581york");
    EXPECT_EQ(NemotronVocabularyBias::pieceForm("\u6771\u4EAC \u99C5"), U"\u6771\u4EAC\u99C5");
}

TEST(NemotronVocabularyBiasTrie, FollowsATermAcrossPieces) {
    // A weight of exactly 6.0 is still used as given.
    auto bias = NemotronVocabularyBias::make({CustomVocabularyTerm("NEW York", 6.0f)}, cityPieces, 4.5f);
    ASSERT_TRUE(bias);
    // At the very start "▁n" is too short a hint; "▁ne" and "▁new" (both spellings) are not.
    EXPECT_EQ(boosts(*bias), (std::map<std::int64_t, float>{{0, 6.0f}, {5, 6.0f}, {9, 6.0f}}));
    bias->observe(6); // blank and tags leave the text alone
    bias->observe(7);
    EXPECT_EQ(boosts(*bias).size(), 3u);
    bias->observe(0);
    // After "▁new" the pieces that begin "york" join the list. Even the single letter in "▁y" is
    // enough there, because the term is already under way. The three opening pieces stay, since
    // the term may also start afresh.
    EXPECT_EQ(boosts(*bias),
              (std::map<std::int64_t, float>{{0, 6.0f}, {1, 6.0f}, {2, 6.0f}, {3, 6.0f}, {5, 6.0f}, {9, 6.0f}}));
    bias->resetMatchState();
    EXPECT_EQ(boosts(*bias).size(), 3u);
    // A weight above the cap takes the default boost.
    auto heavy = NemotronVocabularyBias::make({CustomVocabularyTerm("New York", 6.5f)}, cityPieces, 4.5f);
    EXPECT_EQ(boosts(*heavy).at(0), 4.5f);
}

TEST(NemotronVocabularyBiasTrie, BiasLogSwitch) {
    // Even "no" switches the log on. Of the values tried here, only "0", "false" in either case,
    // an empty text and an unset variable leave it off.
    for (const char* on : {"1", "yes", "no", "TRUE"})
        EXPECT_TRUE(Manager::parseBiasLog(std::string(on))) << on;
    for (const char* off : {"0", "false", "FALSE", ""})
        EXPECT_FALSE(Manager::parseBiasLog(std::string(off))) << off;
    EXPECT_FALSE(Manager::parseBiasLog(std::nullopt));
}

class NemotronMultilingualSelectTest : public NemotronMultilingualTest {
protected:
    // The pieces have to be in the spec before a test installs a manager from it. Id 0 starts "New
    // York" and id 4 starts "Catalog" in the tests below.
    NemotronMultilingualSelectTest() {
        spec.pieces = {{0, "\u2581new"}, {1, "\u2581y"}, {2, "\u2581yo"}, {3, "\u2581york"}, {4, "\u2581cat"}};
    }
    // Logits over the spec's vocabulary and blank, `value` at `id`, -10 elsewhere.
    std::shared_ptr<platform::coreml::MLMultiArray> logits(const std::vector<std::pair<std::int64_t, double>>& values,
                                                           MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
        // The floor of -10 keeps unnamed ids out of the contest. Even with a boost of 4.5 they
        // reach only -5.5, below the values the tests set.
        std::vector<double> all(static_cast<std::size_t>(spec.vocabSize + 1), -10.0);
        for (const auto& [id, value] : values)
            all[static_cast<std::size_t>(id)] = value;
        return testsupport::makeArray({1, 1, 1, spec.vocabSize + 1}, all, type);
    }
};

TEST_F(NemotronMultilingualSelectTest, WithoutABiasTheArgmaxWins) {
    auto manager = installed({.others = {"joint"}});
    EXPECT_EQ(manager->selectToken(*logits({{5, 1.0}, {9, 1.0}})), 5); // the lowest of equal maxima
    manager->setCustomVocabulary({CustomVocabularyTerm("New York", 0.0f)});
    EXPECT_FALSE(manager->hasVocabularyBias());
    // Without a tokenizer there are no pieces to match a term against, so a positive weight gives
    // no bias either.
    Manager noTokenizer;
    noTokenizer.setCustomVocabulary({CustomVocabularyTerm("New York", 2.0f)});
    EXPECT_FALSE(noTokenizer.hasVocabularyBias());
}

TEST_F(NemotronMultilingualSelectTest, BoostedLogitsMustBeatTheBest) {
    auto manager = installed({.others = {"joint"}});
    manager->setCustomVocabulary({CustomVocabularyTerm("New York", 2.0f), CustomVocabularyTerm("Catalog", 6.5f)});
    EXPECT_TRUE(manager->vocabularyBiasPrefersLogits());
    EXPECT_TRUE(log.contains("Custom vocabulary: 1 term(s) with weight > 6.0 use the 4.5 default instead"));
    const auto blank = spec.blankIdx();
    EXPECT_EQ(manager->selectToken(*logits({{blank, 3.0}, {0, 1.0}})), blank); // 1 + 2 only equals 3
    // 1.5 + 2.0 = 3.5 is more than the blank's 3.0, whereas the tie above left the blank in place.
    EXPECT_EQ(manager->selectToken(*logits({{blank, 3.0}, {0, 1.5}})), 0);     // a blank step becomes "▁new"
    // "▁cat" (4.5) and "▁new" (2.0) both reach 6.5: the earlier candidate wins.
    EXPECT_EQ(manager->selectToken(*logits({{blank, 6.0}, {0, 4.5}, {4, 2.0}})), 0);
    // Half precision holds 3.0 and 1.5 exactly, so the result must be the same as with float32.
    const auto half = logits({{blank, 3.0}, {0, 1.5}}, MLMultiArrayDataType::float16);
    EXPECT_EQ(manager->selectToken(*half), 0);
}

TEST_F(NemotronMultilingualSelectTest, ArgmaxOnlyAssetNeedsALogitsDecoder) {
    auto withJoint = installed({.others = {"decoder_joint_argmax"}});
    // The set was installed without a folder: there is nowhere to find decoder_joint.
    withJoint->setCustomVocabulary({CustomVocabularyTerm("New York")});
    EXPECT_FALSE(withJoint->hasVocabularyBias());
    EXPECT_TRUE(log.contains("Vocabulary biasing is DISABLED"));

    // The first half logged the message that the last check says must be absent, so the log has to
    // start empty here.
    log.clear();
    const auto folder = writeVariant({.decoder = false, .others = {"decoder_joint_argmax"}});
    // Puts a decoder that returns logits next to the one that returns only the chosen token.
    // Loading the folder leaves it alone, and it is loaded only when a vocabulary is set.
    nemoml::assetModel("decoder_joint", spec).writePackage(folder, "decoder_joint");
    Manager manager;
    manager.loadModels(folder);
    EXPECT_FALSE(manager.models().decoderJoint);
    manager.setCustomVocabulary({CustomVocabularyTerm("New York")});
    EXPECT_TRUE(manager.hasVocabularyBias());
    EXPECT_TRUE(manager.models().decoderJoint);
    EXPECT_TRUE(manager.vocabularyBiasPrefersLogits());
    EXPECT_TRUE(log.contains("Loaded decoder_joint for custom vocabulary"));
    EXPECT_FALSE(log.contains("Vocabulary biasing is DISABLED"));
}

} // namespace
} // namespace nemomltest
