/*
 * Runs a word-to-phoneme model against fake encoder and decoder bundles written below a temporary
 * home. A script sets which ids the fake decoder answers and how its logits are laid out. The
 * model turns the prefixed word into byte ids, runs the encoder once and the decoder step by step,
 * and turns the generated ids back into characters. The fakes record their inputs in a static call
 * log, which the tests read after the call. Bundles have to be installed before the call that
 * loads them.
 */
#include "Norvox/TTS/Frontend/Common/MultilingualG2PModel.hpp"
#include "Norvox/TTS/Frontend/Common/MultilingualG2PError.hpp"
#include "Norvox/TTS/Frontend/Common/MultilingualG2PLanguage.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/PlatformError.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/MultilingualG2PFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using norvox::MultilingualG2PError;
using norvox::MultilingualG2PLanguage;
using norvox::MultilingualG2PModel;
using testsupport::tts::MultilingualG2PCallLog;
using testsupport::tts::MultilingualG2PScript;
using Characters = std::vector<std::string>;

namespace {

class MultilingualG2PModelTest : public ::testing::Test {
protected:
    // The log is reached through static calls, so it outlives a single test; exact checks such as
    // one encoder input or 128 decoder runs rely on this reset.
    void SetUp() override { MultilingualG2PCallLog::reset(); }

    // The model is given only a file system and no folder, so it has to arrive at this path by
    // itself from the home directory.
    std::filesystem::path modelsFolder() const { return home_.path() / ".cache/norvox/Models/kokoro"; }
    void install(const MultilingualG2PScript& script) {
        testsupport::tts::writeMultilingualG2PBundles(modelsFolder(), script);
    }

    // Builds a new model after installing the script, so bundles loaded for an earlier case cannot
    // answer for this one.
    std::optional<Characters> phonemize(const MultilingualG2PScript& script, const std::string& word = "chat") {
        install(script);
        MultilingualG2PModel model(platform::files::FileSystem::standard());
        return model.phonemize(word, MultilingualG2PLanguage::french);
    }

    testsupport::TempHome home_;
    // With CI set, phonemize turns a load failure into an empty result. Unsetting it lets the load
    // failure tests see their exceptions on a build server too.
    platform::Environment::ScopedOverride noCi_{"CI", std::nullopt};
};

// The offset leaves ids 0 to 2 free, so the 256 byte values fill ids 3 to 258.
std::vector<std::int32_t> idsOf(const std::string& text) {
    std::vector<std::int32_t> ids;
    // The bytes must be unsigned: as a signed char, 0xC3 would give -58 instead of 198.
    for (const unsigned char byte : text)
        ids.push_back(byte + 3);
    return ids;
}

} // namespace

TEST(MultilingualG2PLanguage, CodesPrefixesAndKokoroVoices) {
    EXPECT_EQ(norvox::prefix(MultilingualG2PLanguage::french), "<fra>: ");
    EXPECT_EQ(norvox::rawValue(MultilingualG2PLanguage::brazilianPortuguese), "por-bz");
    EXPECT_EQ(norvox::multilingualG2PLanguageFromRawValue("eng-uk"), MultilingualG2PLanguage::britishEnglish);
    EXPECT_EQ(norvox::multilingualG2PLanguageFromRawValue("ENG-UK"), std::nullopt);
    struct Case {
        const char* voice;
        std::optional<MultilingualG2PLanguage> language;
    };
    // Two letters are enough, as "bm" shows, but one is not. "ef_dora" and "em_x" give the same
    // language, so the second letter makes no difference there. Upper case is not recognised.
    for (const auto& c : std::vector<Case>{{"af_heart", MultilingualG2PLanguage::americanEnglish},
                                           {"zf_001", MultilingualG2PLanguage::mandarinChinese},
                                           {"ef_dora", MultilingualG2PLanguage::spanish},
                                           {"em_x", MultilingualG2PLanguage::spanish},
                                           {"bm", MultilingualG2PLanguage::britishEnglish},
                                           {"a", std::nullopt},
                                           {"", std::nullopt},
                                           {"xx_1", std::nullopt},
                                           {"AF_heart", std::nullopt}}) {
        EXPECT_EQ(norvox::multilingualG2PLanguageFromKokoroVoice(c.voice), c.language) << c.voice;
    }
}

TEST_F(MultilingualG2PModelTest, EncodesThePrefixedWordAsBytesPlusThree) {
    EXPECT_EQ(phonemize(MultilingualG2PScript::answering("ʃa")), (Characters{"ʃ", "a"}));
    const auto inputs = MultilingualG2PCallLog::encoderInputs();
    ASSERT_EQ(inputs.size(), 1u);
    // The prefix "<fra>: " takes seven bytes and "chat" four, so nothing is appended after the
    // word. Index 9 is therefore the third letter of "chat", and 'a' is 97 + 3 = 100.
    ASSERT_EQ(inputs[0].size(), 11u);
    EXPECT_EQ(inputs[0].front(), 63); // "<"
    EXPECT_EQ(inputs[0].back(), 119); // "t"
    EXPECT_EQ(inputs[0][9], 100);     // the "a" of "chat"
    EXPECT_EQ(inputs[0], idsOf("<fra>: chat"));
}

TEST_F(MultilingualG2PModelTest, ReadsTheGeneratedIdsBackAsCharacters) {
    struct Case {
        const char* what;
        MultilingualG2PScript script;
        std::optional<Characters> characters;
    };
    auto withSpaces = MultilingualG2PScript::answering("ʃ a\t");
    auto outOfByteRange = MultilingualG2PScript::answering("ab");
    // 258 stands for byte 255, so 259 is the first id past the byte range. The three ids sit
    // between "a" and "b" to show that they neither end the decoding nor cut the text.
    outOfByteRange.ids.insert(outOfByteRange.ids.begin() + 1, {0, 2, 259});
    auto invalidUtf8 = MultilingualG2PScript::answering("a");
    invalidUtf8.ids.push_back(0xC3 + 3); // a lead byte without its continuation
    auto padded = MultilingualG2PScript::answering("ʃa");
    padded.logits = MultilingualG2PScript::Logits::padded;
    // Blank handling is narrow: space and tab are dropped, while a newline stays as a character.
    // An immediate end, ids without any byte and invalid UTF-8 all give no result rather than an
    // empty list, and the invalid byte also discards the readable "a" before it.
    for (const auto& c : std::vector<Case>{
             {"combining marks stay with their letter", MultilingualG2PScript::answering("e\u0301\n"),
              Characters{"e\u0301", "\n"}},
             {"blanks dropped", withSpaces, Characters{"ʃ", "a"}},
             {"ids without a byte skipped", outOfByteRange, Characters{"a", "b"}},
             {"the end id first", MultilingualG2PScript{}, std::nullopt},
             {"only ids without a byte", MultilingualG2PScript{.ids = {0, 2, 300}}, std::nullopt},
             {"invalid UTF-8", invalidUtf8, std::nullopt},
             {"logits read through their strides", padded, Characters{"ʃ", "a"}},
         }) {
        EXPECT_EQ(phonemize(c.script), c.characters) << c.what;
    }
}

TEST_F(MultilingualG2PModelTest, DecodesAtMost128StepsOnTheWholeSequence) {
    auto endless = MultilingualG2PScript::answering("");
    // The script itself is empty and the fake goes on answering "x", so only the model's own step
    // limit can end the loop.
    endless.afterScript = 'x' + 3;
    const auto characters = phonemize(endless);
    EXPECT_EQ(MultilingualG2PCallLog::decoderRuns(), 128);
    EXPECT_EQ(characters, Characters(128, "x"));
    const auto last = MultilingualG2PCallLog::lastDecoderInput();
    // The 128th id comes out of this last run and is not fed back. Feeding only the newest id to
    // each run would give a length of 1 here.
    ASSERT_EQ(last.size(), 128u); // the start id and the first 127 generated ids
    EXPECT_EQ(last.front(), 0);
    EXPECT_EQ(last.back(), 'x' + 3);
}

// Wrong rank, wrong length and a value that is no array must each be refused, since logits read in
// the wrong layout could yield believable but false phonemes.
TEST_F(MultilingualG2PModelTest, MisshapenLogitsAreADecoderFailure) {
    for (const auto layout : {MultilingualG2PScript::Logits::rank2, MultilingualG2PScript::Logits::wrongLength,
                              MultilingualG2PScript::Logits::notArray}) {
        auto script = MultilingualG2PScript::answering("ab");
        script.logits = layout;
        try {
            phonemize(script);
            FAIL() << "logits layout " << static_cast<int>(layout) << " was read";
        } catch (const MultilingualG2PError& error) {
            EXPECT_EQ(error.errorCase(), MultilingualG2PError::Case::decoderPredictionFailed);
            EXPECT_STREQ(error.what(), "Multilingual G2P decoder prediction failed.");
        }
    }
}

TEST_F(MultilingualG2PModelTest, AFailingEncoderOrOneWithoutItsOutputIsAnEncoderFailure) {
    // The first fake declares the expected output but fails when it runs; the second runs but
    // offers "hidden" in place of "last_hidden_state". Both must surface as the same error.
    const auto failing = testsupport::FakeModel("failing")
                             .input("input_ids", "int32", {1, -1})
                             .input("attention_mask", "int32", {1, -1})
                             .output("last_hidden_state", "float32", {1, -1, 4});
    const auto otherOutput = testsupport::FakeModel("constant")
                                 .input("input_ids", "int32", {1, -1})
                                 .input("attention_mask", "int32", {1, -1})
                                 .output("hidden", "float32", {1, 1})
                                 .parameters(R"({"values": {"hidden": 0}})");
    for (const auto& encoder : {failing, otherOutput}) {
        install(MultilingualG2PScript::answering("a"));
        // This has to follow install, which writes both bundles and would otherwise put the
        // working encoder back over the fake.
        encoder.writeCompiled(modelsFolder(), "MultilingualG2PEncoder");
        MultilingualG2PModel model(platform::files::FileSystem::standard());
        try {
            model.phonemize("chat", MultilingualG2PLanguage::french);
            FAIL() << "no encoder output";
        } catch (const MultilingualG2PError& error) {
            EXPECT_STREQ(error.what(), "Multilingual G2P encoder prediction failed.");
        }
    }
}

TEST_F(MultilingualG2PModelTest, MissingBundlesFailNamingTheEncoderFirst) {
    // Constructing the model does not touch the bundles, so this succeeds with none installed. The
    // same object is used to the end to show that a failed load is not remembered.
    MultilingualG2PModel model(platform::files::FileSystem::standard());
    const auto encoder = modelsFolder() / "MultilingualG2PEncoder.mlmodelc";
    const auto decoder = modelsFolder() / "MultilingualG2PDecoder.mlmodelc";
    try {
        model.phonemize("chat", MultilingualG2PLanguage::french);
        FAIL() << "loaded without bundles";
    } catch (const MultilingualG2PError& error) {
        EXPECT_EQ(error.errorCase(), MultilingualG2PError::Case::modelLoadFailed);
        EXPECT_EQ(std::string(error.what()), "Failed to load multilingual G2P CoreML model: "
                                             "MultilingualG2PEncoder.mlmodelc not found at " +
                                                 encoder.string());
    }
    install(MultilingualG2PScript::answering("a"));
    // Removing the decoder after a full install leaves the encoder in place, so the check gets
    // past the first bundle and has to name the second.
    std::filesystem::remove_all(decoder);
    try {
        model.ensureModelsAvailable();
        FAIL() << "loaded without the decoder";
    } catch (const MultilingualG2PError& error) {
        // message() holds only the detail, without the "Failed to load multilingual G2P CoreML
        // model: " that what() puts before it.
        EXPECT_EQ(error.message(), "MultilingualG2PDecoder.mlmodelc not found at " + decoder.string());
    }
    install(MultilingualG2PScript::answering("a"));
    EXPECT_EQ(model.phonemize("chat", MultilingualG2PLanguage::french), Characters{"a"}); // a later call retries
}

TEST_F(MultilingualG2PModelTest, UnderCiALoadFailureIsAWarningAndNoResult) {
    testsupport::LogCapture log;
    {
        // The inner block limits this override, so CI is unset again for the checks that follow
        // it.
        platform::Environment::ScopedOverride ci("CI", "true");
        MultilingualG2PModel model(platform::files::FileSystem::standard());
        EXPECT_EQ(model.phonemize("chat", MultilingualG2PLanguage::french), std::nullopt);
        EXPECT_TRUE(log.contains("Multilingual G2P unavailable in CI, returning nil for word: chat"));
        EXPECT_THROW(model.ensureModelsAvailable(), MultilingualG2PError); // only phonemize softens it
    }
    install(MultilingualG2PScript::answering("a"));
    testsupport::FakeModel("failing")
        .parameters(R"({"stage": "load", "message": "bad bundle"})")
        .writeCompiled(modelsFolder(), "MultilingualG2PDecoder");
    MultilingualG2PModel model(platform::files::FileSystem::standard());
    // Both bundles exist now, but the decoder fails while loading. Outside CI that failure
    // surfaces as a PlatformError.
    EXPECT_THROW(model.phonemize("chat", MultilingualG2PLanguage::french), platform::PlatformError);
    // An empty value still counts as CI being set. The model is the one that has just thrown, so
    // the load is tried again and this time ends in no result.
    platform::Environment::ScopedOverride ci("CI", "");
    EXPECT_EQ(model.phonemize("chat", MultilingualG2PLanguage::french), std::nullopt);
}

TEST(MultilingualG2PError, Descriptions) {
    EXPECT_STREQ(MultilingualG2PError::modelLoadFailed("why").what(),
                 "Failed to load multilingual G2P CoreML model: why");
    EXPECT_STREQ(MultilingualG2PError::encoderPredictionFailed().what(), "Multilingual G2P encoder prediction failed.");
}
