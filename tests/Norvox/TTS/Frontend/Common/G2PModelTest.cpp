/*
 * Tests the conversion of a word into phonemes, from parsing the vocabulary to decoding. The model
 * turns letters into ids framed by a begin and an end id, runs the encoder once, then runs the
 * decoder step by step until the end id or a step limit, and maps the resulting ids to phonemes.
 * Fake compiled models on disk stand for the real ones and record their inputs in G2PCallLog. That
 * log is shared by all tests in the process, so the fixture clears it before each one.
 */
#include "Norvox/TTS/Frontend/Common/G2PModel.hpp"
#include "Norvox/TTS/Frontend/Common/G2PModelError.hpp"
#include "Norvox/TTS/Frontend/Common/G2PVocabulary.hpp"
#include "platform/core/Environment.hpp"
#include "tests/support/G2PFakes.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using norvox::G2PModel;
using norvox::G2PModelError;
using norvox::G2PVocabulary;
using testsupport::tts::G2PCallLog;
using Tokens = std::vector<std::string>;

namespace {

class G2PModelTest : public ::testing::Test {
protected:
    // Without the reset, decoder runs left by an earlier test would add to the count of 64
    // expected below.
    void SetUp() override { G2PCallLog::reset(); }
    std::filesystem::path modelsFolder() const { return home_.path() / ".cache/norvox/Models/kokoro"; }

    // Compares the whole message. Another exception type passes the handler and fails the test,
    // while FAIL() leaves only this helper, so the calling test goes on.
    template <class Call> void expectError(Call call, const std::string& description) {
        try {
            call();
            FAIL() << "no error; expected " << description;
        } catch (const G2PModelError& error) {
            EXPECT_EQ(error.what(), description);
        }
    }

    testsupport::TempHome home_;
    // Unsets CI for each test, because phonemize() answers a load failure with an empty result
    // when CI is set, and the tests that expect an error would then fail on a build server.
    platform::Environment::ScopedOverride noCi_{"CI", std::nullopt};
};

} // namespace

TEST(G2PVocabulary, ReadsOnlyWellFormedKeysAndTokenIds) {
    // The raw string passes the escape through to the JSON parser. A letter followed by a
    // combining accent counts as one character and is kept, while "ab" is two and is dropped.
    const auto vocabulary = G2PVocabulary::parse(R"({
        "grapheme_to_id": {"a": 5, "ab": 6, "é": 7, "e\u0301": 8},
        "id_to_phoneme": {"+7": "x", "-1": "y", "7a": "z", "": "w", "99999999999": "v", "+-1": "u"},
        "eos_token_id": 9, "unk_token_id": "no"})");
    EXPECT_EQ(vocabulary.graphemeToId,
              (std::unordered_map<std::string, std::int32_t>{{"a", 5}, {"é", 7}, {"e\u0301", 8}}));
    // A single leading sign is accepted, so "+7" becomes 7. Trailing letters, an empty key, a
    // double sign and a number beyond 32 bits drop just that entry, without an error.
    EXPECT_EQ(vocabulary.idToPhoneme, (std::unordered_map<std::int32_t, std::string>{{7, "x"}, {-1, "y"}}));
    EXPECT_EQ(vocabulary.bosTokenId, 1); // absent: the default
    EXPECT_EQ(vocabulary.eosTokenId, 9);
    EXPECT_EQ(vocabulary.unkTokenId, 3); // not an integer: ignored

    // Wrong values, unlike wrong keys, reject the whole file. The last two go just outside 32
    // bits: 4294967296 is 2^32, and -2147483649 is one below the minimum. An integer out of range
    // is thus an error, although a special id of the wrong type is ignored.
    for (const char* bad :
         {R"([])", R"({"grapheme_to_id": {}})", R"({"grapheme_to_id": {"a": 1.5}, "id_to_phoneme": {}})",
          R"({"grapheme_to_id": {}, "id_to_phoneme": {"1": 2}})",
          R"({"grapheme_to_id": {"a": 4294967296}, "id_to_phoneme": {}})",
          R"({"grapheme_to_id": {}, "id_to_phoneme": {}, "bos_token_id": -2147483649})"}) {
        try {
            G2PVocabulary::parse(bad);
            FAIL() << "parsed " << bad;
        } catch (const G2PModelError& error) {
            EXPECT_STREQ(error.what(), "Failed to load G2P g2p_vocab.json: invalid JSON structure") << bad;
        }
    }
}

TEST_F(G2PModelTest, DecodesGreedilyAndSkipsSpecialAndUnmappedIds) {
    testsupport::tts::writeG2PFiles(modelsFolder());
    G2PModel model(platform::files::FileSystem::standard());
    EXPECT_EQ(model.phonemize("cab"), (Tokens{"C", "A", "B"}));
    // Begin id 1, then c = 12, a = 10, b = 11, then end id 2.
    EXPECT_EQ(G2PCallLog::lastEncoderInput(), (std::vector<std::int32_t>{1, 12, 10, 11, 2}));
    // The decoder input grows by one each step: the start token, then C, A and B make four
    // positions, numbered from 2.
    EXPECT_EQ(G2PCallLog::lastPositionIds(), (std::vector<std::int32_t>{2, 3, 4, 5})); // L = 4 at the last step

    // "!" is unknown (id 3) and "q" has no phoneme: both leave nothing.
    EXPECT_EQ(model.phonemize("a!q"), Tokens{"A"});
    EXPECT_EQ(G2PCallLog::lastEncoderInput(), (std::vector<std::int32_t>{1, 10, 3, 26, 2}));
    EXPECT_EQ(model.phonemize(""), std::nullopt); // the end id comes first
    // When every decoded id is skipped the result is an empty optional, not an empty list, so
    // callers have one case to test for.
    EXPECT_EQ(model.phonemize("!q"), std::nullopt);
}

TEST_F(G2PModelTest, StopsAfter64StepsWhenTheEndNeverComes) {
    // With this last argument the fake decoder answers "A" at every step and never gives the end
    // id.
    testsupport::tts::writeG2PFiles(modelsFolder(), testsupport::tts::g2pVocabularyJson(), 10);
    G2PModel model(platform::files::FileSystem::standard());
    EXPECT_EQ(model.phonemize("x"), Tokens(64, "A"));
    EXPECT_EQ(G2PCallLog::decoderRuns(), 64);
}

TEST_F(G2PModelTest, LoadFailuresNameTheMissingFileAndKeepTheVocabulary) {
    G2PModel model(platform::files::FileSystem::standard());
    // The folder is still empty, and the vocabulary is the file reported, so it is looked up
    // before the models.
    expectError([&] { model.phonemize("a"); }, "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " +
                                                   (modelsFolder() / "g2p_vocab.json").string());
    testsupport::tts::writeG2PFiles(modelsFolder());
    std::filesystem::remove_all(modelsFolder() / "G2PDecoder.mlmodelc");
    expectError([&] { model.ensureModelsAvailable(); },
                "Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at " +
                    (modelsFolder() / "G2PDecoder.mlmodelc").string());
    testsupport::tts::writeG2PFiles(modelsFolder());
    EXPECT_EQ(model.phonemize("a"), Tokens{"A"}); // a later call retries
}

TEST_F(G2PModelTest, UnderCiALoadFailureIsAWarningAndNoResult) {
    testsupport::LogCapture log;
    // Overrides the fixture's unset CI for the rest of this test.
    platform::Environment::ScopedOverride ci("CI", "true");
    G2PModel model(platform::files::FileSystem::standard());
    EXPECT_EQ(model.phonemize("word"), std::nullopt);
    EXPECT_TRUE(log.contains("G2P unavailable in CI, returning nil for word: word"));
    // Only phonemize() softens the failure; a direct check for the models still throws under CI.
    EXPECT_THROW(model.ensureModelsAvailable(), G2PModelError);
}

TEST_F(G2PModelTest, PredictionFailuresAreTheModelsOwnErrors) {
    testsupport::tts::writeG2PFiles(modelsFolder());
    // Replaces the decoder alone, so the encoder still succeeds and the error must come from the
    // second stage.
    testsupport::FakeModel("failing").writeCompiled(modelsFolder(), "G2PDecoder");
    G2PModel model(platform::files::FileSystem::standard());
    expectError([&] { model.phonemize("a"); }, "G2P decoder prediction failed.");
    testsupport::FakeModel("failing").writeCompiled(modelsFolder(), "G2PEncoder");
    // A new object is needed because the first one has already loaded the working encoder. The
    // decoder on disk still fails too, but the encoder runs first and its error is the one
    // reported.
    G2PModel fresh(platform::files::FileSystem::standard());
    expectError([&] { fresh.phonemize("a"); }, "G2P encoder prediction failed.");
}
