/*
 * Runs the Tessary model store, downloader and synthesizer against fake Core ML models. Token ids
 * pass through the encoder, whose log durations fix the frame count; that count picks a
 * synthesizer bucket, and the audio is cut, faded and clamped. The fakes note their inputs in the
 * shared CallLog, which the tests read to see what reached a model, so it has to be cleared before
 * calls are counted. A store must be loaded before a synthesizer uses it.
 */
#include "Norvox/Foundation/MLArray/PairedGaussianNoise.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Tessary/TessaryError.hpp"
#include "Norvox/TTS/Tessary/TessaryManager.hpp"
#include "Norvox/TTS/Tessary/TessaryModelStore.hpp"
#include "Norvox/TTS/Tessary/TessaryResourceDownloader.hpp"
#include "Norvox/TTS/Tessary/TessarySymbols.hpp"
#include "Norvox/TTS/Tessary/TessarySynthesizer.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/StyleTTS2Fakes.hpp"
#include "tests/support/TessaryFakes.hpp"

#include <cmath>
#include <numeric>

using norvox::TessaryError;
using norvox::TessaryModelStore;
using norvox::TessarySynthesizer;
using norvox::TessaryVariant;
using testsupport::thrown;
using testsupport::tessary::CallLog;
using testsupport::tessary::FakeOptions;
using Ids = std::vector<std::int32_t>;
namespace fs = std::filesystem;

namespace {

// A loopback hub serving the Tessary repository (fake encoder and synthesizers) and the Kokoro
// front-end files, with the models root in the temporary HOME.
class TessaryTest : public hubtest::HubTest {
protected:
    // Both repositories are written before the hub starts, and they can be registered only once
    // startHub() has made the hub. The log is cleared last because it is static and would still
    // hold the calls of an earlier test.
    void SetUp() override {
        testsupport::tessary::writeRepository(tessaryRepo.path());
        testsupport::styletts2::writeKokoroFrontEnd(kokoroRepo.path(), testsupport::styletts2::lexiconJson());
        startHub();
        hub->addRepository("Norvale/tessary-v2-coreml", tessaryRepo.path());
        hub->addRepository("Norvale/kokoro-82m-coreml", kokoroRepo.path());
        CallLog::reset();
    }
    // The default root, used by stores and downloads that are given no directory of their own.
    fs::path modelsRoot() const { return home.path() / ".cache" / "norvox" / "Models"; }
    fs::path microFolder() const { return modelsRoot() / "tessary-v2-coreml" / "micro"; }

    // A synthesizer over fake models written straight into their own models root.
    TessarySynthesizer synthesizer(const FakeOptions& options = {}) {
        // A fresh folder for each call keeps models with different options apart when one test
        // builds several synthesizers.
        const auto root = home.path() / ("local" + std::to_string(++roots));
        testsupport::tessary::writeVariant(root / "tessary-v2-coreml" / "nano", 128, options);
        auto store =
            std::make_shared<TessaryModelStore>(TessaryVariant::nano, root, platform::coreml::MLComputeUnits::all);
        store->loadIfNeeded();
        // Cleared after loading, so that the log holds just what synthesis does.
        CallLog::reset();
        return TessarySynthesizer(store, TessaryVariant::nano);
    }
    // Sums the mask given to the synthesizer: real frames are 1 and padding is 0, so the sum is
    // the frame count without the bucket's padding.
    static double frames(const std::string& call) {
        const auto mask = CallLog::input(call, "y_mask").values;
        return std::accumulate(mask.begin(), mask.end(), 0.0);
    }

    testsupport::TempDir tessaryRepo;
    testsupport::TempDir kokoroRepo;
    int roots = 0;
};

} // namespace

TEST_F(TessaryTest, TheStoreDownloadsOnceAndPicksTheSmallestBucket) {
    TessaryModelStore store(TessaryVariant::micro, std::nullopt, platform::coreml::MLComputeUnits::cpuAndGPU);
    // Neither accessor loads anything by itself before the first loadIfNeeded().
    EXPECT_EQ(thrown<TessaryError>([&] { store.encoder(); })->errorCase(), TessaryError::Case::notInitialized);
    EXPECT_EQ(thrown<TessaryError>([&] { store.synthesizer(10); })->errorCase(), TessaryError::Case::notInitialized);
    store.loadIfNeeded();
    EXPECT_TRUE(fs::exists(microFolder() / "synthesizer_f2048.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(log.contains("Tessary micro encoder loaded from " + microFolder().string()));
    EXPECT_EQ(store.encoder()->configuration().computeUnits(), platform::coreml::MLComputeUnits::cpuAndGPU);

    // Each pair is a frame count and the smallest bucket that holds it. A bucket's own size still
    // fits, so 256 stays in 256 while 257 moves up to 384.
    const std::vector<std::pair<std::int64_t, std::int64_t>> buckets{
        {1, 256}, {256, 256}, {257, 384}, {1025, 2048}, {2048, 2048}};
    for (const auto& [frames, bucket] : buckets) {
        const auto chosen = store.synthesizer(frames);
        EXPECT_EQ(chosen.frames, bucket) << frames;
        EXPECT_EQ(chosen.model->url().filename(), "synthesizer_f" + std::to_string(bucket) + ".mlmodelc");
    }
    // One frame more than the largest bucket holds; the error carries both numbers.
    const auto overflow = thrown<TessaryError>([&] { store.synthesizer(2049); });
    ASSERT_TRUE(overflow);
    EXPECT_EQ(overflow->errorCase(), TessaryError::Case::durationOverflow);
    EXPECT_EQ(overflow->frames(), 2049);
    EXPECT_EQ(overflow->maxFrames(), 2048);

    // After unload a bucket loads again from the remembered folder, without loadIfNeeded().
    store.unload();
    // The encoder, unlike the buckets, does not come back by itself after unload().
    EXPECT_EQ(thrown<TessaryError>([&] { store.encoder(); })->errorCase(), TessaryError::Case::notInitialized);
    EXPECT_EQ(store.synthesizer(300).frames, 384);

    // Nine cached files: no request; one removed: a hub download into the models root.
    auto before = hub->requests().size();
    EXPECT_EQ(norvox::TessaryResourceDownloader::ensureModels(TessaryVariant::micro), microFolder());
    EXPECT_EQ(hub->requests().size(), before);
    EXPECT_TRUE(log.contains("Tessary micro models found in cache at " + microFolder().string()));
    fs::remove_all(microFolder() / "synthesizer_f640.mlmodelc");
    norvox::TessaryResourceDownloader::ensureModels(TessaryVariant::micro);
    EXPECT_TRUE(fs::exists(microFolder() / "synthesizer_f640.mlmodelc" / "coremldata.bin"));
    EXPECT_GT(hub->requests().size(), before);
    // A given directory takes the place of the default root, with the same repository and variant
    // folders beneath it.
    EXPECT_EQ(norvox::TessaryResourceDownloader::ensureModels(TessaryVariant::nano, local.path()),
              local.path() / "tessary-v2-coreml" / "nano");
    EXPECT_EQ(norvox::TessaryResourceDownloader::ensureModels(TessaryVariant::micro, local.path()),
              local.path() / "tessary-v2-coreml" / "micro");

    // Nothing is cached under this root and the hub may not be asked, so the failure must surface
    // as the typed error.
    const auto offline = thrown<TessaryError>([&] {
        norvox::TessaryResourceDownloader::ensureModels(TessaryVariant::micro, home.path() / "empty", offlineSet);
    });
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->errorCase(), TessaryError::Case::downloadFailed);
}

TEST_F(TessaryTest, DurationsFollowTheSpeedAndFixTheBucketAndLength) {
    // Maps token ids to log durations: 43 lasts 3 frames, 44 lasts 0.2, and 0 lasts next to
    // nothing.
    const auto synth = synthesizer({.logw = {{43, std::log(3.0f)}, {44, std::log(0.2f)}, {0, -100.0f}}});
    // Durations are divided by the speed and rounded up for each token: 3 / 2 = 1.5 gives 2, and
    // 0.2 gives 1. The last case is 3 + 1 + 1 = 5, since even the tiny duration of token 0 takes a
    // frame.
    const std::vector<std::tuple<Ids, float, double>> cases{
        {{43}, 2.0f, 2}, {{43}, 1.0f, 3}, {{44}, 1.0f, 1}, {{43, 0, 44}, 1.0f, 5}};
    for (const auto& [tokens, speed, total] : cases) {
        const auto audio = synth.synthesize(tokens, 0.667f, speed, 1);
        EXPECT_EQ(frames("synthesizer256"), total) << speed;
        // Each frame yields 256 samples, and the audio of the bucket's padding is cut off.
        EXPECT_EQ(audio.size(), static_cast<std::size_t>(total * 256)) << speed;
    }

    // 256 frames fill bucket 256; one more frame takes bucket 384 and its audio is cut to 257 × 256.
    const auto wide = synthesizer({.logw = {{1, 0.0f}}});
    Ids twos(128, 2);
    EXPECT_EQ(wide.synthesize(twos, 0.667f, 1.0f, 1).size(), 65536u);
    twos.push_back(1);
    EXPECT_EQ(wide.synthesize(twos, 0.667f, 1.0f, 1).size(), 65792u);
    EXPECT_EQ(CallLog::calls().back(), "synthesizer384");
}

TEST_F(TessaryTest, NoiseIsSeededAndEveryOutputTypeReadsAlike) {
    const auto synth = synthesizer();
    const Ids tokens{0, 43, 0};
    // A noise scale of 1 passes the normals into the latent unscaled.
    synth.synthesize(tokens, 1.0f, 1.0f, 0);
    synth.synthesize(tokens, 1.0f, 1.0f, 0x9E3779B97F4A7C15ULL);
    synth.synthesize(tokens, 1.0f, 1.0f, 5);
    const auto latents = CallLog::latents();
    ASSERT_EQ(latents.size(), 3u);
    // Seed 0 gives the same noise as this constant, so the two seeds can't be told apart.
    EXPECT_EQ(latents[0].values, latents[1].values);
    EXPECT_NE(latents[0].values, latents[2].values);
    // Frame 0 of channel 0 is token 0's prior (0) plus the first normal.
    norvox::PairedGaussianNoise noise(5);
    EXPECT_FLOAT_EQ(static_cast<float>(latents[2].values[0]), noise.next());

    // A noise scale of 0 takes the random part out, so the runs differ just in the data type of
    // the model outputs.
    const auto reference = synthesizer({.gain = 0.01f}).synthesize(tokens, 0.0f, 1.0f, 3);
    for (const std::string type : {"float16", "float64"})
        EXPECT_EQ(synthesizer({.dataType = type, .gain = 0.01f}).synthesize(tokens, 0.0f, 1.0f, 3), reference) << type;
    // An integer output is refused with the output's name instead of being converted.
    const auto integers = synthesizer({.dataType = "int32"});
    EXPECT_EQ(testsupport::failureOf<TessaryError>([&] { integers.synthesize(tokens, 0.0f, 1.0f, 3); }),
              "Tessary CoreML prediction failed: unsupported dtype for 'm_p'");
}

TEST_F(TessaryTest, OutputsAreFadedClampedAndBadInputIsRefusedBeforeConversion) {
    // With three samples the fade has to shorten: both ends are silent and the middle keeps its
    // full 0.5.
    const auto three = synthesizer({.samples = 3, .gain = 0.0f, .offset = 0.5f});
    EXPECT_EQ(three.synthesize(Ids{43}, 0.0f, 1.0f, 1), (std::vector<float>{0.0f, 0.5f, 0.0f}));
    const auto soft = synthesizer({.gain = 0.0f, .offset = 0.8f}).synthesize(Ids{43}, 0.0f, 1.0f, 1);
    EXPECT_FLOAT_EQ(soft[60], 0.4f); // half-way up the 120-sample fade
    // The fade-out mirrors the fade-in: the last sample is 0, and the one 60 before it is at half
    // level.
    EXPECT_FLOAT_EQ(soft[soft.size() - 61], 0.4f);
    // At sample 60 the fade gives 7.0 × 0.5 = 3.5, which clamps to 1.0; clamping first would leave
    // 0.5 there.
    const auto loud = synthesizer({.gain = 0.0f, .offset = 7.0f}).synthesize(Ids{43}, 0.0f, 1.0f, 1);
    EXPECT_EQ(loud[0], 0.0f);
    EXPECT_EQ(loud[60], 1.0f); // faded first, then clamped
    EXPECT_EQ(loud[200], 1.0f);
    // NaN survives the fade, as NaN times zero is still NaN, and the clamp turns it into -1.0,
    // even at the ends.
    const auto nan = synthesizer({.nanAudio = true}).synthesize(Ids{43}, 0.0f, 1.0f, 1);
    EXPECT_TRUE(std::all_of(nan.begin(), nan.end(), [](float x) { return x == -1.0f; }));

    const auto synth = synthesizer({.logw = {{50, 10.0f}, {51, 100.0f}}});
    // 512 tokens is the inclusive upper limit, and an empty list falls below the lower limit of 1.
    EXPECT_EQ(testsupport::failureOf<TessaryError>([&] { synth.synthesize(Ids(513, 1), 0.0f, 1.0f, 1); }),
              "Tessary input processing failed: token count 513 out of range (1...512)");
    EXPECT_EQ(thrown<TessaryError>([&] { synth.synthesize(Ids{}, 0.0f, 1.0f, 1); })->text(),
              "token count 0 out of range (1...512)");
    // A bad speed stops before any model runs; bad durations before the synthesizer does.
    struct Case {
        Ids tokens;
        float speed;
        TessaryError::Case error;
        // Model runs before the refusal: 0 when the arguments alone are enough to refuse, 1 when
        // the encoder had to run first.
        std::size_t calls;
    };
    // A speed of 1e-30 is tiny, but 1 / speed is still finite, so the huge frame count is an
    // overflow; at 1e-45 the quotient is infinite and counts as bad input.
    const std::vector<Case> cases{
        {{43}, 0.0f, TessaryError::Case::inputProcessingFailed, 0},
        {{43}, -1.0f, TessaryError::Case::inputProcessingFailed, 0},
        {{43}, NAN, TessaryError::Case::inputProcessingFailed, 0},
        {{43}, INFINITY, TessaryError::Case::inputProcessingFailed, 0},
        {{51}, 1.0f, TessaryError::Case::inputProcessingFailed, 1},   // exp(100) is infinite in float
        {{43}, 1e-45f, TessaryError::Case::inputProcessingFailed, 1}, // 1 / speed is infinite
        {{50}, 1.0f, TessaryError::Case::durationOverflow, 1},        // 22027 frames
        {{43}, 1e-30f, TessaryError::Case::durationOverflow, 1},
    };
    for (const auto& c : cases) {
        // Without this the call counts of the earlier cases would add up.
        CallLog::reset();
        const auto error = thrown<TessaryError>([&] { synth.synthesize(c.tokens, 0.0f, c.speed, 1); });
        ASSERT_TRUE(error) << c.speed;
        EXPECT_EQ(error->errorCase(), c.error) << c.speed << " " << error->what();
        EXPECT_EQ(CallLog::calls().size(), c.calls) << c.speed;
    }
    EXPECT_NE(thrown<TessaryError>([&] { synth.synthesize(Ids{43}, 0.0f, 0.0f, 1); })->text().find("speed 0"),
              std::string::npos);
    // exp(10) is about 22026.47, and rounding up gives 22027.
    EXPECT_EQ(thrown<TessaryError>([&] { synth.synthesize(Ids{50}, 0.0f, 1.0f, 1); })->frames(), 22027);

    // Encoder outputs too short for the token slots are refused by name.
    for (const auto& [options, name] :
         std::vector<std::pair<FakeOptions, std::string>>{{{.priorValues = 100}, "m_p"}, {{.logwValues = 2}, "logw"}}) {
        // Three tokens need three log durations, so two are too few; 100 prior values are likewise
        // too few for the token slots.
        const auto shortOutputs = synthesizer(options);
        const auto error = thrown<TessaryError>([&] { shortOutputs.synthesize(Ids{1, 2, 3}, 0.0f, 1.0f, 1); });
        ASSERT_TRUE(error) << name;
        EXPECT_EQ(error->errorCase(), TessaryError::Case::predictionFailed);
        EXPECT_NE(error->text().find("'" + name + "'"), std::string::npos) << error->text();
    }
}
