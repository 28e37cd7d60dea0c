#include "Norvox/ASR/Offline/CoherePipeline.hpp"
#include "Norvox/ASR/Offline/CohereAsrError.hpp"
#include "platform/core/Files.hpp"
#include "tests/Norvox/ASR/Offline/OfflineFixture.hpp"
#include "tests/support/CohereFakes.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using offlinetest::failureOf;
using Language = CohereAsrConfig::Language;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Variant = CoherePipeline::DecoderVariant;

// The bytes E2 96 81 are U+2581, which marks the start of a word and turns into a space in the
// text. Id 5 is a control piece that is also part of the prompt, and it never shows in the output.
const std::map<int, std::string> pieces{
    {5, "<|pnc|>"}, {20, "\xE2\x96\x81one"}, {21, "\xE2\x96\x81two"}, {22, "\xE2\x96\x81three"}};

class CoherePipelineTest : public ::testing::Test {
protected:
    // Writes a bundle into a new numbered folder and loads it, the one folder serving for all
    // three path arguments. The spec and the variant must agree: a bundle written with .v1 needs
    // Variant::v1, or the decoder is not found.
    CoherePipeline::LoadedModels models(const testsupport::cohere::BundleSpec& spec = {},
                                        Variant variant = Variant::v2) {
        const auto folder =
            testsupport::cohere::writeCohereModels(bundles.path() / std::to_string(sets_++), spec, pieces);
        return CoherePipeline::loadModels(folder, folder, folder, variant, MLComputeUnits::cpuOnly,
                                          platform::files::FileSystem::standard());
    }
    // The default options allow 20 new tokens, use a penalty of 1.0, which leaves scores
    // unchanged, and an n-gram size of 0, which bans nothing. The tokens therefore follow the
    // script alone.
    CoherePipeline::TranscriptionResult run(const CoherePipeline::LoadedModels& loaded, std::size_t samples,
                                            CoherePipeline::GenerationOptions options = {20, 1.0f, 0}) {
        return pipeline.transcribe(std::vector<float>(samples, 0.01f), loaded, Language::english, options);
    }

    testsupport::TempHome home;
    testsupport::TempDir bundles;
    testsupport::LogCapture log;
    testsupport::cohere::FakeKinds kinds;
    CoherePipeline pipeline{std::make_shared<CohereMelSpectrogram>(
        CohereMelSpectrogram::Config{16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 1e-6f, 1e-5f})};

private:
    // Gives each bundle of a test its own folder, so a second models() call does not write over
    // files of the first.
    int sets_ = 0;
};

TEST_F(CoherePipelineTest, LoadsTheVariantTheFolderHolds) {
    const auto folder = testsupport::cohere::writeCohereModels(bundles.path() / "v1", {.v1 = true}, pieces);
    EXPECT_EQ(CoherePipeline::loadModels(folder, folder, folder, Variant::v1, MLComputeUnits::cpuOnly,
                                         platform::files::FileSystem::standard())
                  .decoderVariant,
              Variant::v1);
    // The folder holds only the v1 decoder. The variant asked for is not replaced by the one
    // present, and the message names both the path and the variant.
    EXPECT_EQ(failureOf<CohereAsrError>([&] {
                  CoherePipeline::loadModels(folder, folder, folder, Variant::v2, MLComputeUnits::cpuOnly,
                                             platform::files::FileSystem::standard());
              }),
              "Model not found: Decoder not found at " +
                  (folder / "cohere_decoder_cache_external_v2.mlmodelc").string() + " (variant: v2).");
    // This decoder file exists and opens but has no k_cache_0 input, so it is refused later than
    // the missing file above; the log line checked at the end shows that loading had begun.
    const auto plain =
        testsupport::cohere::writeCohereModels(bundles.path() / "plain", {.withoutFirstKeyCache = true}, pieces);
    EXPECT_EQ(failureOf<CohereAsrError>([&] {
                  CoherePipeline::loadModels(plain, plain, plain, Variant::v2, MLComputeUnits::cpuOnly,
                                             platform::files::FileSystem::standard());
              }),
              "Decoding failed: Decoder at " + (plain / "cohere_decoder_cache_external_v2.mlmodelc").string() +
                  " is not cache-external (missing k_cache_0).");
    EXPECT_TRUE(log.contains("Loading decoder from " + (plain / "cohere_decoder_cache_external_v2.mlmodelc").string()));
}

TEST_F(CoherePipelineTest, ReadsOnlyAnObjectVocabulary) {
    const auto folder = testsupport::cohere::writeCohereModels(bundles.path() / "set", {}, pieces);
    const auto load = [&] {
        return CoherePipeline::loadModels(folder, folder, folder, Variant::v2, MLComputeUnits::cpuOnly,
                                          platform::files::FileSystem::standard());
    };
    // Keys are read as integers, sign and leading zero included: "+5" is 5, "-1" is -1 and "07" is
    // 7. The key "x" is no number and is dropped, which leaves 4 of the 5 entries.
    platform::files::writeAtomically(folder / "vocab.json",
                                     std::string_view(R"({"0": "a", "+5": "b", "-1": "c", "07": "d", "x": "e"})"));
    const auto vocabulary = load().vocabulary;
    EXPECT_EQ(vocabulary.size(), 4u);
    EXPECT_EQ(vocabulary.at(-1), "c");
    EXPECT_EQ(vocabulary.at(7), "d");
    EXPECT_TRUE(log.contains("Loaded vocabulary with 4 tokens"));
    // A bad key is only skipped, but a top-level array or a single value that is not a string
    // refuses the whole vocabulary.
    for (const char* text : {R"(["a", "b"])", R"({"0": "a", "1": 2})"}) {
        platform::files::writeAtomically(folder / "vocab.json", std::string_view(text));
        EXPECT_EQ(failureOf<CohereAsrError>([&] { load(); }), "Model not found: Invalid vocab.json format");
    }
}

TEST_F(CoherePipelineTest, ValidEncoderFrames) {
    // The valid feature length is scaled from padded features to encoder frames, here 3500 to 438,
    // and is capped by the frames the encoder really returned, as the 400 in the next case shows.
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 438, 3500, 438), 438);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 400, 3500, 438), 400);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(1, 438, 3500, 438), 1);
    // 100 * 438 / 3500 is about 12.5 and counts as 13 frames, so a partly filled last frame is
    // kept.
    EXPECT_EQ(CoherePipeline::encoderValidFrames(100, 438, 3500, 438), 13);
    // Even a length of 0 gives one frame, so the cross-attention mask never closes every position.
    EXPECT_EQ(CoherePipeline::encoderValidFrames(0, 438, 3500, 438), 1);
}

TEST_F(CoherePipelineTest, DecodesWithinTheBudgetAndTheCache) {
    std::vector<std::int32_t> endless(120, 20);
    // 120 scripted tokens are more than the 99 that the longest case can produce, so the limits
    // end these runs and not the end of the script.
    for (std::size_t i = 0; i < endless.size(); ++i)
        endless[i] = 20 + static_cast<std::int32_t>(i % 3);
    const auto loaded = models({.script = endless});
    struct Case {
        int maxNewTokens;
        std::size_t tokens;
        int steps;
    };
    // The prompt has 10 tokens, and the step that feeds the last of them already chooses the first
    // new one. A budget of 5 thus takes 10 + 5 = 15 steps and gives 6 tokens. The cache holds 108
    // positions, which a budget of 98 fills exactly, so 500 gives the same 99 tokens. At -10 the
    // sum is 0 and the decoder does not run at all.
    for (const auto& c :
         {Case{0, 1, 10}, Case{5, 6, 15}, Case{98, 99, 108}, Case{500, 99, 108}, Case{-11, 0, 0}, Case{-10, 0, 0}}) {
        SCOPED_TRACE(c.maxNewTokens);
        const auto before = kinds.calls().decoderRuns;
        EXPECT_EQ(run(loaded, 1600, {c.maxNewTokens, 1.0f, 0}).tokenIds.size(), c.tokens);
        EXPECT_EQ(kinds.calls().decoderRuns - before, c.steps);
    }
    // The end token at step 9 gives nothing; the script's text otherwise, the prompt fed first,
    // then each chosen token.
    EXPECT_TRUE(run(models({.script = {}}), 1600).tokenIds.empty());
    // Earlier runs in this test have fed tokens as well, so the comparison starts from the present
    // end of the record.
    const auto start = static_cast<std::ptrdiff_t>(kinds.calls().fedTokens.size());
    EXPECT_EQ(run(models({.script = {20, 5, 21, 22}}), 1600).text, "one two three");
    const auto fed = kinds.calls().fedTokens;
    // Ten prompt ids come first, then the four scripted ones. Token 5 is fed back like the others
    // though the text leaves it out, and the end token is never fed.
    EXPECT_EQ(std::vector<std::int32_t>(fed.begin() + start, fed.end()),
              (std::vector<std::int32_t>{13764, 7, 4, 16, 62, 62, 5, 9, 11, 13, 20, 5, 21, 22}));
}

TEST_F(CoherePipelineTest, CachesAndMasksFollowTheDeclaredType) {
    for (const auto* type : {"float32", "float16"}) {
        SCOPED_TRACE(type);
        // The fake fails unless each step's caches carry the marks of the earlier steps.
        const auto loaded = models({.cacheType = type, .script = {20, 21}});
        // The type is read from the loaded decoder's declared cache input and not from the
        // variant, because caches of another type would not match the model.
        EXPECT_EQ(CoherePipeline::cacheDataType(*loaded.decoder),
                  std::string(type) == "float32" ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::float16);
        EXPECT_EQ(run(loaded, 1600).text, "one two");
    }
    EXPECT_EQ(run(models({.v1 = true, .script = {22}}, Variant::v1), 1600).text, "three");
    // A "k_cache_0" without an array constraint leaves the caches in half precision.
    const auto unconstrained = testsupport::FakeModel("constant")
                                   .inputJson(R"({"name": "k_cache_0", "type": "double"})")
                                   .output("logits", "float32", {1, 1, 4})
                                   .parameters(R"({"values": {"logits": 0}})")
                                   .writeCompiled(bundles.path(), "unconstrained");
    EXPECT_EQ(CoherePipeline::cacheDataType(*platform::coreml::MLModel::load(unconstrained)),
              MLMultiArrayDataType::float16);
    // The logits and the updated caches are both required after a step. The error for a cache
    // names the layer, taken here from v_cache_3_out.
    for (const auto* missing : {"logits", "v_cache_3_out"}) {
        const auto loaded = models({.missingOutput = std::string(missing)});
        EXPECT_EQ(failureOf<CohereAsrError>([&] { run(loaded, 1600); }),
                  std::string(missing) == "logits" ? "Decoding failed: Decoder output missing 'logits'"
                                                   : "Decoding failed: Missing updated cache for layer 3");
    }
}

TEST(CohereDecodingTest, MasksPenaltiesAndBans) {
    // The static mask always spans the 108 cache positions. At step 0 only position 0 is open, and
    // the rest get -10000, which softmax turns into practically nothing.
    const auto stat = CoherePipeline::buildSelfAttentionMask(0, true, MLMultiArrayDataType::float16);
    EXPECT_EQ(stat->shape(), (MLMultiArray::Shape{1, 1, 1, 108}));
    EXPECT_EQ(stat->value(0), 0.0);
    EXPECT_EQ(stat->value(1), -10000.0);
    EXPECT_EQ(stat->value(107), -10000.0);
    // The growing mask has one entry for each position up to the current step, so step 4 gives 5
    // entries and none needs closing.
    const auto growing = CoherePipeline::buildSelfAttentionMask(4, false, MLMultiArrayDataType::float32);
    EXPECT_EQ(growing->shape(), (MLMultiArray::Shape{1, 1, 1, 5}));
    for (std::int64_t i = 0; i < 5; ++i)
        EXPECT_EQ(growing->value(i), 0.0);
    // With 13 valid frames of 438, indices 0 to 12 are open and 13 is the first one closed.
    const auto cross = CoherePipeline::buildCrossAttentionMask(438, 13, MLMultiArrayDataType::float16);
    EXPECT_EQ(cross->value(12), 0.0);
    EXPECT_EQ(cross->value(13), -10000.0);
    EXPECT_EQ(cross->value(437), -10000.0);

    std::vector<float> scores{0, 0, 0, 0, 0, 0, 0, 3.0f, -3.0f};
    // A positive score is divided, 3 / 2 = 1.5, and a negative one multiplied, -3 * 2 = -6, so
    // both sink. Ids 7 and 8 occur twice in the history but are penalised once, and id 40 lies
    // past the nine scores and must be passed over.
    CoherePipeline::applyRepetitionPenalty(scores, {7, 8, 7, 8, 40}, 2.0f);
    EXPECT_EQ(scores[7], 1.5f);
    EXPECT_EQ(scores[8], -6.0f);

    struct Ban {
        std::vector<std::int32_t> history;
        int n;
        std::vector<std::size_t> banned;
    };
    // With n = 3 the history ends in 1, 2, which was followed by 3 before, so 3 is banned. Two
    // tokens are too few to hold an earlier trigram, and n = 0 switches the ban off. With n = 1
    // each id seen is banned, except 9, which lies outside the six scores.
    for (const auto& c :
         {Ban{{1, 2, 3, 1, 2}, 3, {3}}, Ban{{1, 2}, 3, {}}, Ban{{1, 2, 3}, 0, {}}, Ban{{1, 4, 9}, 1, {1, 4}}}) {
        std::vector<float> values(6, 0.0f);
        CoherePipeline::applyNoRepeatNgram(values, c.history, c.n);
        std::vector<std::size_t> banned;
        for (std::size_t i = 0; i < values.size(); ++i)
            if (values[i] == -1e9f) banned.push_back(i);
        EXPECT_EQ(banned, c.banned);
    }
}

// An n-gram size of 1 bans each id already fed, the prompt's included. In the second run a budget
// of 2 allows three picks; the third falls to 0, the lowest of the unbanned ids that tie.
TEST_F(CoherePipelineTest, ABannedTokenIsStillChosenWhenNothingBeatsIt) {
    // Every id but the scripted one scores below the ban's −1e9, so the banned repeat (the
    // lowest of the banned ids) is chosen again and decoding goes on with it. The ban starts at
    // the third token: the history holds the tokens fed before the current step.
    const auto loaded = models({.script = {2, 2, 2}, .otherLogit = -2e9f});
    EXPECT_EQ(run(loaded, 1600, {10, 1.0f, 1}).tokenIds, (std::vector<std::int32_t>{2, 2, 2}));
    // With the others at 0 the banned repeat loses to id 0.
    EXPECT_EQ(run(models({.script = {20, 20, 20}}), 1600, {2, 1.0f, 1}).tokenIds,
              (std::vector<std::int32_t>{20, 20, 0}));
}

TEST_F(CoherePipelineTest, WindowsOfLongAudio) {
    const auto loaded = models({.script = {20}});
    // A feature frame takes 160 samples, so 100 samples give none and are refused, while 160 give
    // a single frame and can be decoded.
    EXPECT_EQ(failureOf<CohereAsrError>([&] { run(loaded, 100); }),
              "Invalid input: Audio too short to extract mel features");
    EXPECT_EQ(run(loaded, 160).text, "one");

    struct Case {
        std::size_t samples;
        std::vector<std::int64_t> featureLengths;
    };
    // A window holds 3500 * 160 = 560000 samples, and the next starts 480000 later, an overlap of
    // 80000. With 560001 samples the second window covers the last 80001, which is 500 frames.
    // With 1040001 the third starts at 960000 and again has 80001.
    for (const auto& c : {Case{560000, {3500}}, Case{560001, {3500, 500}}, Case{1040001, {3500, 3500, 500}}}) {
        SCOPED_TRACE(c.samples);
        const auto before = kinds.calls().encoderFeatureLengths.size();
        pipeline.transcribeLong(std::vector<float>(c.samples, 0.01f), loaded, Language::english, {5, 1.0f, 0});
        const auto lengths = kinds.calls().encoderFeatureLengths;
        EXPECT_EQ(std::vector<std::int64_t>(lengths.begin() + static_cast<std::ptrdiff_t>(before), lengths.end()),
                  c.featureLengths);
    }
    // The loop above called transcribeLong itself, so its log lines must go before checking that
    // transcribe hands over to it when the audio exceeds one window.
    log.clear();
    EXPECT_EQ(run(loaded, 560001).text, "one");
    EXPECT_TRUE(log.contains("transcribeLong"));
}

TEST(CohereTextTest, MergesAndBytePieces) {
    // The run 1, 2, 3, 4 is found although the first stream has an 8 after it. The first stream is
    // kept whole and only what follows the run in the second, the 5, is added.
    EXPECT_EQ(CoherePipeline::mergeTokenStreams({9, 1, 2, 3, 4, 8}, {1, 2, 3, 4, 5}, 32, 4),
              (std::vector<std::int32_t>{9, 1, 2, 3, 4, 8, 5}));
    // The shared run 4, 5, 6 is one shorter than the minimum of 4, so it counts as chance and the
    // streams are joined unchanged.
    EXPECT_EQ(CoherePipeline::mergeTokenStreams({1, 2, 3, 4, 5, 6}, {4, 5, 6, 7}, 32, 4),
              (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 4, 5, 6, 7}));

    // Ids 12 to 14 are the three UTF-8 bytes of the euro sign. Ids 1 and 4 have text on purpose,
    // to show that such low ids are skipped whatever the vocabulary says.
    const CoherePipeline::Vocabulary vocabulary{
        {1, "x"},       {4, "y"},       {5, "<|en|>"},  {10, "\xE2\x96\x81Hel"}, {11, "lo"},
        {12, "<0xE2>"}, {13, "<0x82>"}, {14, "<0xAC>"}, {15, "\xE2\x96\x81x"},   {16, "<0xFF>"},
        {17, "<0xZZ>"}, {18, "<0x4"},   {19, ""}};
    struct Case {
        std::vector<std::int32_t> ids;
        std::string text;
    };
    // Byte pieces are gathered until a complete character can be formed. A lone FF is not valid
    // UTF-8 and becomes U+FFFD, and malformed byte pieces stay as plain text. The space from the
    // first word mark is trimmed.
    const std::vector<Case> cases{
        {{10, 11, 12, 13, 14, 15}, "Hello\xE2\x82\xAC x"},
        {{16}, "\xEF\xBF\xBD"},
        {{0, 1, 2, 3, 4, 5}, ""},
        {{12, 4, 5, 99, 19, 13, 14}, "\xE2\x82\xAC"}, // bytes split only by skipped ids
        {{17, 18}, "<0xZZ><0x4"},
        {{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CoherePipeline::convertTokensToText(c.ids, vocabulary), c.text);
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0x0a>"), 10);
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0xG1>"), std::nullopt);
}

} // namespace
} // namespace norvox
