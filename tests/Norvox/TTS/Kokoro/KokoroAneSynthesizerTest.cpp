/*
 * Checks the chain of seven Core ML stages that turns token ids and two style vectors into audio
 * samples, using fake models in place of real ones. The fixture writes stage bundles to a folder,
 * loads them and gives the synthesizer a function that returns the model for a stage. The fakes
 * note each call and its inputs in one shared log, which the tests read to see which stages ran
 * and what they were given. Building a new set of models empties that log, so it has to be read
 * before the next set is built.
 */
#include "Norvox/TTS/Kokoro/KokoroAneSynthesizer.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/KokoroV3Fakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using norvox::KokoroAneError;
using norvox::KokoroAneStage;
using testsupport::failureOf;
namespace synthesizer = norvox::KokoroAneSynthesizer;
namespace fixtures = testsupport::kokoro;

namespace {

// The seven stage fakes loaded from a folder; a stem in `omit` is a stage the store lacks.
class KokoroAneSynthesizerTest : public ::testing::Test {
protected:
    synthesizer::StageModels models(const fixtures::V3FolderOptions& options = {},
                                    const std::set<std::string>& omit = {}) {
        // A fresh folder for each set keeps the bundles of one set of options from turning up in
        // the next.
        const auto folder = home.path() / ("stages" + std::to_string(++folders));
        fixtures::writeStageBundles(folder, options, omit);
        std::map<KokoroAneStage, std::shared_ptr<const platform::coreml::MLModel>> loaded;
        for (const auto stage : norvox::allKokoroAneStages) {
            const auto bundle = folder / norvox::bundleName(stage);
            if (std::filesystem::exists(bundle)) loaded.emplace(stage, platform::coreml::MLModel::load(bundle));
        }
        fixtures::V3CallLog::reset();
        // Captures the map by copy, as the function outlives this call. A stage left out is
        // reported when it is asked for and not at loading, so the stages before it still run.
        return [loaded](KokoroAneStage stage) {
            const auto found = loaded.find(stage);
            if (found == loaded.end()) throw KokoroAneError::modelNotLoaded(std::string(norvox::bundleName(stage)));
            return found->second;
        };
    }
    norvox::KokoroAneSynthesisResult run(const synthesizer::StageModels& stages, std::size_t ids = 3) {
        std::vector<std::int32_t> tokens(ids, 5);
        return synthesizer::synthesize(tokens, styleS, styleTimbre, 1.25f, stages);
    }

    testsupport::TempHome home;
    int folders = 0;
    std::vector<float> styleS = std::vector<float>(128, 0.5f);
    std::vector<float> styleTimbre = std::vector<float>(128, 0.25f);
};

} // namespace

TEST(KokoroAneSynthesizer, DurationsAreRoundedAndClampedBeforeTheConversion) {
    const std::vector<float> raw = {0.4f, 0.5f, 1.5f, 2.5f, -3.0f, 2000.6f, 1e30f, -1e30f};
    // Halves round away from zero, so 2.5 gives 3, while 0.4 rounds to 0 and is lifted to 1.
    // Values are limited to 1 ... 2000 while still floats, because turning 1e30 into an int32 is
    // undefined.
    EXPECT_EQ(synthesizer::predictedDurations(raw), (std::vector<std::int32_t>{1, 1, 2, 3, 1, 2000, 2000, 1}));
    // Infinity is refused although 1e30 is clamped: a huge number still has a place in the range,
    // while a non-finite one points to a failed prediction.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        const std::vector<float> values = {1.0f, bad, 2.0f};
        EXPECT_EQ(failureOf<KokoroAneError>([&] { (void)synthesizer::predictedDurations(values); }),
                  "KokoroAne stage 'postAlbert' returned non-finite values in 'duration'. The CoreML runtime "
                  "mis-executed the model on this OS (seen on iOS 27 betas, see Norvox issue #738).");
    }
}

TEST_F(KokoroAneSynthesizerTest, TheChainFeedsEachStageItsTypedInputsAndReturnsTheTailsSamples) {
    const auto result = run(models({.durations = {1, 2, 3}}));
    EXPECT_EQ(fixtures::V3CallLog::calls(),
              (std::vector<std::string>{"Albert", "PostAlbert", "Alignment", "Prosody", "Noise", "Vocoder", "Tail"}));
    // F0_curve is listed with two types, float32 for Noise and float16 for Vocoder, so a type
    // belongs to a stage's input and not to the name.
    const std::map<std::string, std::map<std::string, std::string>> types = {
        {"Albert", {{"input_ids", "int32"}, {"attention_mask", "int32"}}},
        {"PostAlbert",
         {{"bert_dur", "float16"},
          {"input_ids", "int32"},
          {"style_s", "float16"},
          {"speed", "float16"},
          {"attention_mask", "int32"}}},
        {"Alignment", {{"pred_dur", "int32"}, {"d", "float16"}, {"t_en", "float16"}}},
        {"Prosody", {{"en", "float16"}, {"style_s", "float16"}}},
        {"Noise", {{"F0_curve", "float32"}, {"style_timbre", "float32"}}},
        {"Vocoder",
         {{"asr", "float16"},
          {"F0_curve", "float16"},
          {"N_pred", "float16"},
          {"x_source_0", "float16"},
          {"x_source_1", "float16"},
          {"style_timbre", "float16"}}},
        {"Tail", {{"x_pre", "float32"}}}};
    for (const auto& [key, inputs] : types) {
        const auto seen = fixtures::V3CallLog::lastInputs(key);
        // Equal sizes rule out an extra input, which the loop over the expected names would not
        // notice.
        ASSERT_EQ(seen.size(), inputs.size()) << key;
        for (const auto& [name, type] : inputs)
            EXPECT_EQ(seen.at(name).dataType, type) << key << " " << name;
    }
    const auto post = fixtures::V3CallLog::lastInputs("PostAlbert");
    EXPECT_EQ(post.at("speed").values, (std::vector<double>{1.25}));
    EXPECT_EQ(post.at("attention_mask").values, (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(fixtures::V3CallLog::lastInputs("Alignment").at("pred_dur").values, (std::vector<double>{1, 2, 3}));

    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_EQ(result.encoderTokens, 3);
    EXPECT_EQ(result.acousticFrames, 6);
    // The durations add up to 1 + 2 + 3 = 6 frames, and 600 samples a frame give 3600 samples,
    // 0.15 seconds at 24000 Hz.
    EXPECT_EQ(result.samples.size(), 600u * 6);
    EXPECT_EQ(result.predictedDurations, (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(result.inputIds, (std::vector<std::int32_t>{5, 5, 5}));
    EXPECT_TRUE(result.phonemes.empty());
    EXPECT_FALSE(result.normalizedText.has_value());
    EXPECT_FALSE(result.usedFastVocoder);
    EXPECT_EQ(result.timings.nativeSource + result.timings.decoder + result.timings.generator, 0.0);
    EXPECT_GT(result.timings.tail, 0.0);
}

TEST_F(KokoroAneSynthesizerTest, FailuresNameTheirStageAndStopTheChainWhereTheyArise) {
    // Exactly 2000 frames still pass; one more, 1000 + 1001, is refused.
    EXPECT_EQ(run(models({.durations = {1000, 1000}}), 2).acousticFrames, 2000);
    EXPECT_EQ(failureOf<KokoroAneError>([&] {
                  run(models({.durations = {1000, 1001}}), 2);
              }),
              "KokoroAne PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input.");
    // The sum is checked as soon as PostAlbert has answered, before Alignment runs.
    EXPECT_EQ(fixtures::V3CallLog::calls(), (std::vector<std::string>{"Albert", "PostAlbert"}));

    EXPECT_TRUE(failureOf<KokoroAneError>([&] {
                    run(models({.durations = {1, NAN, 1}}));
                }).starts_with("KokoroAne stage 'postAlbert' returned non-finite values in 'duration'. "));

    const auto noNoise = models({}, {"KokoroNoise_v2"});
    EXPECT_EQ(failureOf<KokoroAneError>([&] { run(noNoise); }),
              "KokoroAne model 'KokoroNoise_v2.mlmodelc' not loaded. Call initialize() first.");
    // Noise is the fifth stage, so Albert, PostAlbert, Alignment and Prosody have run by then.
    EXPECT_EQ(fixtures::V3CallLog::calls().size(), 4u);

    const auto noF0 = testsupport::thrown<KokoroAneError>([&] { run(models({.prosodyWithoutF0 = true})); });
    ASSERT_TRUE(noF0);
    EXPECT_EQ(noF0->errorCase(), KokoroAneError::Case::unexpectedOutputShape);
    EXPECT_EQ(std::string(noF0->what()),
              "KokoroAne stage 'prosody' returned unexpected shape (expected MLMultiArray for 'F0', got nil).");

    // A style of the wrong length fails before any model; style_s is reported first.
    const auto stages = models();
    // The models are built beforehand, which empties the log, so the check after these three runs
    // shows that none of them reached a model.
    styleS.pop_back();
    EXPECT_EQ(failureOf<KokoroAneError>([&] { run(stages); }),
              "KokoroAne voice pack is invalid: style_s must be length 128, got 127");
    // Both styles are now wrong, 127 and 129 long, and the message still names style_s.
    styleTimbre.push_back(1);
    EXPECT_EQ(failureOf<KokoroAneError>([&] { run(stages); }),
              "KokoroAne voice pack is invalid: style_s must be length 128, got 127");
    styleS.push_back(1);
    EXPECT_EQ(failureOf<KokoroAneError>([&] { run(stages); }),
              "KokoroAne voice pack is invalid: style_timbre must be length 128, got 129");
    EXPECT_TRUE(fixtures::V3CallLog::calls().empty());

    // A prediction that fails becomes predictionFailed with the stage; a cancelled token stops first.
    platform::CancellationToken cancelled;
    cancelled.cancel();
    // Brings the style back to 128 values; otherwise the length check could fail before the token
    // is looked at.
    styleTimbre.pop_back();
    EXPECT_TRUE(testsupport::thrown<platform::CancellationError>(
        [&] { synthesizer::synthesize(std::vector<std::int32_t>{5}, styleS, styleTimbre, 1, stages, cancelled); }));
    // Has the inputs and the output of Albert, so the call gets as far as the prediction, which
    // then fails as its parameters say.
    testsupport::FakeModel("failing")
        .input("input_ids", "int32", {1, -1})
        .input("attention_mask", "int32", {1, -1})
        .output("bert_dur", "float16", {1, -1, 768})
        .parameters(R"({"stage": "predict", "message": "albert broke"})")
        .writeCompiled(home.path(), "Broken");
    const auto broken = platform::coreml::MLModel::load(home.path() / "Broken.mlmodelc");
    // Returns the same broken model for each stage, which is enough since the chain ends at the
    // first, Albert.
    const auto failing = testsupport::thrown<KokoroAneError>(
        [&] { run([&](KokoroAneStage) -> std::shared_ptr<const platform::coreml::MLModel> { return broken; }); });
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->errorCase(), KokoroAneError::Case::predictionFailed);
    EXPECT_TRUE(std::string(failing->what()).starts_with("KokoroAne stage 'albert' failed: ")) << failing->what();
}
