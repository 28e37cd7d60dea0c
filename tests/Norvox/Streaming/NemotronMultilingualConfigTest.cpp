/*
 * Pins how the multilingual streaming configuration is read from JSON text and how its tokenizer
 * turns token ids into text and a language. The configuration tests hold parsed values against
 * literals or a default-constructed Config, so a changed built-in value shows up here. The
 * tokenizer tests work through real files: a fixture writes a small vocabulary into its temporary
 * directory and builds a tokenizer over it with a chosen set of tag ids.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Streaming/NemotronMultilingualStreamingConfig.hpp"
#include "Norvox/Streaming/NemotronMultilingualTokenizer.hpp"
#include "platform/core/Json.hpp"
#include "tests/support/FakeKindSupport.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using Config = NemotronMultilingualStreamingConfig;

TEST(NemotronMultilingualConfig, EmptyObjectIsTheBuiltInConfiguration) {
    const Config builtIn;
    EXPECT_EQ(Config::parseMetadata("{}"), builtIn);
    // The default chunk is 1120 ms: 17920 samples at the default rate of 16000 a second.
    EXPECT_EQ(builtIn.chunkSamples(), 17920);
    EXPECT_EQ(builtIn.blankIdx, 13087);
    EXPECT_EQ(builtIn.cacheChannelShape, (std::vector<std::int64_t>{1, 24, 56, 1024}));
    EXPECT_EQ(builtIn.promptDictionary, (std::map<std::string, std::int64_t>{{"auto", 101}}));
    EXPECT_TRUE(builtIn.langTagTokenIds.empty());
}

// A field missing from the JSON is derived from the fields that are present. Here 56 mel frames at
// 10 ms each give 560 ms, and 16000 * 0.56 gives 8960 samples.
TEST(NemotronMultilingualConfig, DerivedDefaultsFollowTheFile) {
    const auto small = Config::parseMetadata(R"({"chunk_mel_frames": 56, "pre_encode_cache": 16})");
    EXPECT_EQ(small.chunkMs, 560);
    EXPECT_EQ(small.totalMelFrames, 65); // + 9, not + pre_encode_cache
    EXPECT_EQ(small.chunkSamples(), 8960);
    EXPECT_EQ(small.preEncodeCache, 16);

    // The blank id follows the vocabulary size unless it is given. An explicit 0 counts as given,
    // so a test for zero must not stand in for a test for absence. In the same way a stated
    // chunk_ms of 600 wins over the 560 derived from the frames.
    EXPECT_EQ(Config::parseMetadata(R"({"vocab_size": 4096})").blankIdx, 4096);
    EXPECT_EQ(Config::parseMetadata(R"({"vocab_size": 4096, "blank_idx": 0})").blankIdx, 0);
    EXPECT_EQ(Config::parseMetadata(R"({"chunk_mel_frames": 56, "chunk_ms": 600})").chunkMs, 600);
}

TEST(NemotronMultilingualConfig, WronglyTypedValuesTakeTheDefault) {
    // Bad values fall back field by field and never fail the parse. A whole-number float such as
    // 3.0 is accepted as 3, while 80.5 has a fraction and 1e300 fits no 64-bit integer. One bad
    // element discards the whole cache_time_shape, and the good num_prompts beside it is still
    // read.
    const auto config = Config::parseMetadata(R"({"sample_rate": "8000", "prompt_dictionary": [],
        "mel_features": 80.5, "encoder_dim": null, "decoder_layers": 1e300,
        "cache_time_shape": [1, "x"], "lang_tag_token_ids": [5, 5, 9], "num_prompts": 64,
        "default_prompt_id": 3.0, "unknown": 1})");
    EXPECT_EQ(config.sampleRate, 16000);
    EXPECT_EQ(config.promptDictionary, Config().promptDictionary);
    EXPECT_EQ(config.melFeatures, 128);
    EXPECT_EQ(config.encoderDim, 1024);
    EXPECT_EQ(config.decoderLayers, 2);
    EXPECT_EQ(config.cacheTimeShape, Config().cacheTimeShape);
    EXPECT_EQ(config.langTagTokenIds, (std::set<std::int64_t>{5, 9}));
    EXPECT_EQ(config.numPrompts, 64);
    EXPECT_EQ(config.defaultPromptId, 3);
    // A prompt table with one unusable value is ignored as a whole.
    EXPECT_EQ(Config::parseMetadata(R"({"prompt_dictionary": {"fr": 4, "de": "x"}})").promptDictionary,
              Config().promptDictionary);
}

TEST(NemotronMultilingualConfig, RefusesWhatIsNotAnObject) {
    // These three texts are valid JSON, so the parser accepts them and the refusal has to come
    // from the check on the top-level type.
    for (const char* text : {"[]", "3", "\"text\""}) {
        try {
            Config::parseMetadata(text);
            ADD_FAILURE() << text;
        } catch (const ASRError& error) {
            EXPECT_STREQ(error.what(), "ASR processing failed: Invalid multilingual metadata.json format");
        }
    }
    // Malformed text surfaces as the JSON library's own exception, not wrapped in an ASRError, so
    // callers that catch only ASRError will not see it.
    EXPECT_THROW(Config::parseMetadata("{"), platform::Json::exception);
    testsupport::TempDir dir;
    EXPECT_ANY_THROW(Config::fromMetadata(dir / "metadata.json", platform::files::FileSystem::standard()));
}

TEST(NemotronMultilingualConfig, PromptIdsResolveCodesLeniently) {
    Config config;
    config.promptDictionary = {{"en-US", 5}, {"de", 3}, {"auto", 101}, {"pt-BR", 9}};
    config.defaultPromptId = 77;
    // Lookup ignores letter case, treats "_" like "-" and tolerates a leading separator. A region
    // without an entry falls back to its language, so "de-AT" finds "de" and yields 3. An absent,
    // empty or unknown code gives defaultPromptId, which is 77 here to differ from each id in the
    // table.
    const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases{
        {"en-US", 5}, {"en_US", 5},  {"EN-us", 5},       {"-en-us", 5}, {"de-AT", 3}, {"DE", 3},
        {"pt_br", 9}, {"auto", 101}, {std::nullopt, 77}, {"", 77},      {"-", 77},    {"xx", 77},
    };
    for (const auto& [code, id] : cases)
        EXPECT_EQ(config.promptId(code), id) << code.value_or("<none>");
}

class NemotronMultilingualTokenizerTest : public ::testing::Test {
protected:
    NemotronMultilingualTokenizer tokenizer(std::set<std::int64_t> tags = {1, 2, 3}) {
        const platform::Json vocabulary{{"0", "\u2581a"}, {"1", "<fr>"},      {"2", "<de>"},
                                        {"3", "es"},      {"4", "\u2581Bon"}, {"5", "jour"},
                                        {"6", "\u2581"},  {"7", "\u2581b"},   {"8", "\u2581\u2581"}};
        testsupport::fakes::writeText(dir / "tokenizer.json", vocabulary.dump());
        return NemotronMultilingualTokenizer(dir / "tokenizer.json", std::move(tags),
                                             platform::files::FileSystem::standard());
    }
    testsupport::TempDir dir;
};

TEST_F(NemotronMultilingualTokenizerTest, DecodesWithoutTagsAndReportsTheFirstLanguage) {
    const auto t = tokenizer({1, 2, 3, 99});
    // The first tag with a piece decides the language, and later tags only vanish from the text:
    // 2, 4, 1, 5 reads "Bonjour" with "de".
    const std::vector<std::pair<std::vector<std::int64_t>, NemotronMultilingualDecoded>> cases{
        {{1, 4, 5}, {"Bonjour", "fr"}},
        {{2, 4, 1, 5}, {"Bonjour", "de"}},
        {{3, 0}, {"a", "es"}},              // a tag piece without brackets is the code itself
        {{99, 2, 0}, {"a", "de"}},          // a tag id without a piece leaves the language open
        {{0, 6, 7}, {"a b", std::nullopt}}, // the inner double space collapses
        {{8, 0, 8, 8, 7}, {"a b", std::nullopt}},
        {{}, {"", std::nullopt}},
        {{42, 0}, {"a", std::nullopt}}, // unknown ids are skipped
    };
    for (const auto& [ids, expected] : cases)
        EXPECT_EQ(t.decode(ids), expected) << ids.size();
}

TEST_F(NemotronMultilingualTokenizerTest, FindsTagsByExactCode) {
    const auto t = tokenizer();
    EXPECT_EQ(t.langTagTokenId("fr"), 1);
    EXPECT_EQ(t.langTagTokenId("de"), 2);
    EXPECT_EQ(t.langTagTokenId("FR"), std::nullopt);
    EXPECT_EQ(t.langTagTokenId("es"), std::nullopt); // its piece has no brackets
    EXPECT_EQ(t.rawToken(4), "\u2581Bon");
    EXPECT_EQ(t.rawToken(40), std::nullopt);
    EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets("<zh-Hans>"), "zh-Hans");
    EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets("<>"), "");
    // A lone "<" is not a bracket pair; both ends must be present before anything is removed.
    EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets("<"), "<");
    EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets("fr>"), "fr>");
}

TEST_F(NemotronMultilingualTokenizerTest, PassesVocabularyErrorsOn) {
    EXPECT_ANY_THROW(NemotronMultilingualTokenizer(dir / "missing.json", {}, platform::files::FileSystem::standard()));
    // This file parses, but it is an array where the vocabulary has to map ids to pieces.
    testsupport::fakes::writeText(dir / "bad.json", "[1, 2]");
    EXPECT_ANY_THROW(NemotronMultilingualTokenizer(dir / "bad.json", {}, platform::files::FileSystem::standard()));
}

} // namespace
} // namespace norvox
