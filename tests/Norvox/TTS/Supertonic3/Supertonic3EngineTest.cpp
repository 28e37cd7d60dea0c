/*
 * Exercises the speech engine from download to joined audio, with fake models served by a local
 * hub or written straight to disk. The tests climb through the layers: the store fetches and
 * selects estimator models, the synthesizer turns one text into a latent and then samples, and the
 * manager splits longer text and joins the pieces with silence. Constant noise and a configurable
 * predicted duration make sample counts and values computable by hand. Tests that read a voice
 * from disk must first download it, and the shared call log is cleared before calls are counted.
 */
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3ModelStore.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3Synthesizer.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/Supertonic3Fakes.hpp"

#include <algorithm>
#include <cmath>

using norvox::Supertonic3Error;
using norvox::Supertonic3Manager;
using norvox::Supertonic3ModelStore;
using norvox::Supertonic3Quantization;
using norvox::Supertonic3Synthesizer;
using norvox::Supertonic3VectorEstimator;
using norvox::Supertonic3Voice;
using testsupport::thrown;
using testsupport::supertonic3::CallLog;
using testsupport::supertonic3::FakeOptions;
namespace downloader = norvox::Supertonic3ResourceDownloader;
namespace fs = std::filesystem;

namespace {

// The two estimator variants under test: the first pads a latent to a fixed length of 128, 256 or
// 512, the second takes the length as it is.
const auto int4Buckets = Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int4);
const auto int8Dynamic = Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8);

// A loopback hub serving the Supertonic-3 repository with fake models; the noise source is a
// constant, so every latent value is cos(pi) * sqrt(-2 ln 0.5).
class Supertonic3Test : public hubtest::HubTest {
protected:
    // The fake repository is written before it is registered, and startHub has to come before hub
    // is used.
    void SetUp() override {
        testsupport::supertonic3::writeRepository(repo.path());
        startHub();
        hub->addRepository("Norvale/supertonic-3-coreml", repo.path());
    }
    // The cache folder used when no directory is passed, which is why tests can check downloads
    // here after giving std::nullopt.
    fs::path folder() const { return home.path() / ".cache" / "norvox" / "Models" / "supertonic-3"; }
    // A synthesizer over its own cache root, whose duration predictor answers `options`.
    Supertonic3Synthesizer synthesizer(const FakeOptions& options, Supertonic3VectorEstimator estimator = int4Buckets) {
        // A fresh numbered root keeps models with different options apart; the store expects its
        // supertonic-3 folder inside that root.
        const auto root = home.path() / ("root" + std::to_string(++roots));
        testsupport::supertonic3::writeRepository(root / "supertonic-3", options);
        auto store = std::make_shared<Supertonic3ModelStore>(root, platform::coreml::MLComputeUnits::all, estimator);
        store->loadIfNeeded();
        CallLog::reset();
        // The 400 entries are all zero, so characters below code point 400 look up the same value
        // and the wording of a test sentence does not matter.
        std::vector<std::int64_t> indexer(400);
        return Supertonic3Synthesizer(store, norvox::Supertonic3UnicodeProcessor(indexer), [] { return 0.5f; });
    }
    // No directory is set, so managers work on the shared cache under folder(), and files changed
    // there affect a manager created later.
    std::unique_ptr<Supertonic3Manager> manager() {
        Supertonic3Manager::Options options;
        options.rng = [] { return 0.5f; };
        return std::make_unique<Supertonic3Manager>(std::move(options));
    }
    // Reads the file from the cache without fetching it, so downloadVoiceStyle must have run for
    // M1 before.
    norvox::Supertonic3VoiceStyle style() const {
        return norvox::Supertonic3VoiceStyle::load(folder() / "voice_styles/M1.json",
                                                   platform::files::FileSystem::standard());
    }

    // Both uniforms are 0.5, so the cosine is about -1 and the root of 1.386 about 1.177, giving a
    // latent value near -1.177.
    const float noise = std::cos(6.2831850f * 0.5f) * std::sqrt(-2.0f * std::log(0.5f));
    int roots = 0;
};

std::ptrdiff_t callCount(const std::string& name) {
    const auto calls = CallLog::calls();
    return std::count(calls.begin(), calls.end(), name);
}

} // namespace

TEST_F(Supertonic3Test, TheStoreFetchesWhatItsVariantLacksAndPicksBuckets) {
    Supertonic3ModelStore store(std::nullopt, platform::coreml::MLComputeUnits::all, int4Buckets);
    // Paths are refused until loadIfNeeded has run, even though the store already knows its
    // variant.
    EXPECT_EQ(thrown<Supertonic3Error>([&] { store.repoDir(); })->errorCase(), Supertonic3Error::Case::notInitialized);
    EXPECT_EQ(thrown<Supertonic3Error>([&] { store.unicodeIndexerURL(); })->errorCase(),
              Supertonic3Error::Case::notInitialized);
    store.loadIfNeeded();
    // Loading brings in the int4 estimators but neither the int8 one nor the voices, which are
    // downloaded separately.
    EXPECT_TRUE(fs::exists(folder() / "VectorEstimatorVariants/VectorEstimator_L512_int4.mlmodelc/coremldata.bin"));
    EXPECT_FALSE(fs::exists(folder() / "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"));
    EXPECT_FALSE(fs::exists(folder() / "voice_styles"));
    // The smallest bucket that holds the length wins: 128 still fits 128, 129 moves up to 256, and
    // 0 takes the smallest.
    const std::vector<std::pair<std::int64_t, std::int64_t>> buckets{
        {1, 128}, {128, 128}, {129, 256}, {512, 512}, {0, 128}};
    for (const auto& [length, bucket] : buckets) {
        const auto chosen = store.vectorEstimator(length);
        EXPECT_EQ(chosen.paddedLength, bucket) << length;
        // The store was created with all compute units, but the bucketed estimator overrides that
        // with CPU and Neural Engine; the dynamic one below uses CPU and GPU.
        EXPECT_EQ(chosen.model->configuration().computeUnits(), platform::coreml::MLComputeUnits::cpuAndNeuralEngine);
    }
    EXPECT_EQ(testsupport::failureOf<Supertonic3Error>([&] { store.vectorEstimator(513); }),
              "Supertonic3 vector_estimator inference failed: latent length 513 exceeds largest ANE bucket 512; use "
              "a dynamic VectorEstimator");

    // A complete cache: no request and the found line.
    auto before = hub->requests().size();
    EXPECT_EQ(downloader::ensureModels(std::nullopt, int4Buckets.downloadVariant()), folder());
    EXPECT_EQ(hub->requests().size(), before);
    EXPECT_TRUE(log.contains("Supertonic-3 assets found in cache at " + folder().string()));

    // Another variant fetches its own estimator.
    Supertonic3ModelStore dynamic(std::nullopt, platform::coreml::MLComputeUnits::all, int8Dynamic);
    dynamic.loadIfNeeded();
    EXPECT_FALSE(hub->requestsContaining("VectorEstimator_int8.mlmodelc").empty());
    // The dynamic variant does not pad, so a latent of 29 frames stays at 29.
    EXPECT_EQ(dynamic.vectorEstimator(29).paddedLength, 29);
    EXPECT_EQ(dynamic.vectorEstimator(29).model->configuration().computeUnits(),
              platform::coreml::MLComputeUnits::cpuAndGPU);

    // One voice file, alone.
    const auto voice = downloader::downloadVoiceStyle(Supertonic3Voice::m1);
    EXPECT_EQ(voice, folder() / "voice_styles/M1.json");
    EXPECT_FALSE(fs::exists(folder() / "voice_styles/F2.json"));
    EXPECT_EQ(hub->requestsContaining("voice_styles/M1.json").size(), 1u);
    // Loading the voice finds the downloaded file, so the number of requests for it stays at 1.
    EXPECT_EQ(downloader::loadVoiceStyle(Supertonic3Voice::m1).name, "M1");
    EXPECT_EQ(hub->requestsContaining("voice_styles/M1.json").size(), 1u);
    EXPECT_EQ(thrown<Supertonic3Error>([] { downloader::downloadVoiceStyle(Supertonic3Voice::m5); })->text(),
              "voice M5 missing after download");
    EXPECT_EQ(thrown<Supertonic3Error>([&] {
                  downloader::downloadVoiceStyle(Supertonic3Voice::m4, std::nullopt, offlineSet);
              })->errorCase(),
              Supertonic3Error::Case::downloadFailed);
}

TEST_F(Supertonic3Test, TheConfigFileIsUsedOrFallsBackWhole) {
    const auto root = home.path() / "custom";
    testsupport::supertonic3::writeRepository(
        root / "supertonic-3", {},
        R"({"ae": {"sample_rate": 24000, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})");
    Supertonic3ModelStore custom(root, platform::coreml::MLComputeUnits::all, int8Dynamic);
    custom.loadIfNeeded();
    // 24000 differs from the default 44100, which proves that the value came from the file.
    EXPECT_EQ(custom.config().ae.sampleRate, 24000);

    const auto partial = home.path() / "partial";
    // This config lacks latent_dim. Its three other values all differ from the defaults, so a
    // fallback that replaced only the absent field would show up in the checks below.
    testsupport::supertonic3::writeRepository(
        partial / "supertonic-3", {},
        R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 3}})");
    Supertonic3ModelStore fallback(partial, platform::coreml::MLComputeUnits::all, int8Dynamic);
    fallback.loadIfNeeded();
    EXPECT_EQ(fallback.config().ae.sampleRate, 44100);
    EXPECT_EQ(fallback.config().ae.baseChunkSize, 512);
    EXPECT_EQ(fallback.config().ttl.chunkCompressFactor, 6);
    EXPECT_TRUE(log.contains("Failed to decode tts.json ("));
}

TEST_F(Supertonic3Test, DurationsSizeTheLatentAndTrimTheAudio) {
    downloader::ensureModels(std::nullopt, int4Buckets.downloadVariant());
    downloader::downloadVoiceStyle(Supertonic3Voice::m1);
    const auto voice = style();

    // 2.0 s: 88200 samples, 29 frames padded to 128 for the estimator, 29 for the vocoder.
    const auto two = synthesizer({.duration = 2.0}).infer("Hello there.", "en", voice, 2, 1.0f);
    EXPECT_EQ(two.samples.size(), 88200u);
    EXPECT_FLOAT_EQ(two.duration, 2.0f);
    EXPECT_EQ(CallLog::input("vector_estimator_L128", "noisy_latent").shape, (std::vector<std::int64_t>{1, 144, 128}));
    EXPECT_EQ(CallLog::input("vocoder", "latent").shape, (std::vector<std::int64_t>{1, 144, 29}));
    EXPECT_FLOAT_EQ(two.samples[0], noise / 4); // two halving steps
    const auto mask = CallLog::input("vector_estimator_L128", "latent_mask").values;
    // The mask marks the 29 real frames among the 128, which lets the estimator tell them from
    // padding.
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 1.0), 29);

    // 0.01 s is floored at 0.05 s: 2205 samples of one latent frame; no steps vocode the noise.
    const auto tiny = synthesizer({.duration = 0.01}).infer("Hi.", "en", voice, 0, 1.0f);
    EXPECT_EQ(tiny.samples.size(), 2205u);
    EXPECT_FLOAT_EQ(tiny.duration, 0.05f);
    EXPECT_EQ(CallLog::input("vocoder", "latent").shape, (std::vector<std::int64_t>{1, 144, 1}));
    EXPECT_FLOAT_EQ(tiny.samples[0], noise);
    EXPECT_EQ(callCount("vector_estimator_L128"), 0);

    // A speed of 0 or below acts as 0.05: 0.1 s becomes 2 s.
    for (const float speed : {0.0f, -3.0f, NAN}) {
        const auto slow = synthesizer({.duration = 0.1}, int8Dynamic).infer("Hi.", "en", voice, 1, speed);
        EXPECT_FLOAT_EQ(slow.duration, 2.0f) << speed;
        EXPECT_EQ(slow.samples.size(), 88200u) << speed;
    }
    // Speed divides the predicted duration: 1.0 s at speed 2 is 0.5 s, or 22050 samples.
    const auto fast = synthesizer({.duration = 1.0}, int8Dynamic).infer("Hi.", "en", voice, 1, 2.0f);
    EXPECT_FLOAT_EQ(fast.duration, 0.5f);
    EXPECT_EQ(fast.samples.size(), 22050u);
}

TEST_F(Supertonic3Test, BadInputIsRefusedBeforeTheModelsRun) {
    downloader::ensureModels(std::nullopt, int4Buckets.downloadVariant());
    downloader::downloadVoiceStyle(Supertonic3Voice::m1);
    const auto voice = style();
    const auto synth = synthesizer({});
    const auto language = thrown<Supertonic3Error>([&] { synth.infer("Hi.", "xx", voice, 1, 1.0f); });
    ASSERT_TRUE(language);
    EXPECT_EQ(language->errorCase(), Supertonic3Error::Case::unsupportedLanguage);
    // Zero steps are allowed and vocode the plain noise, but a negative count is an error charged
    // to the estimator stage.
    const auto steps = thrown<Supertonic3Error>([&] { synth.infer("Hi.", "en", voice, -1, 1.0f); });
    ASSERT_TRUE(steps);
    EXPECT_EQ(steps->stage(), "vector_estimator");
    // Shrinks the values and leaves the stored shape as it was, so the two no longer agree.
    auto narrow = voice;
    narrow.ttlValues.resize(10);
    EXPECT_EQ(thrown<Supertonic3Error>([&] { synth.infer("Hi.", "en", narrow, 1, 1.0f); })->stage(), "tensor");
    EXPECT_TRUE(CallLog::calls().empty());

    // A NaN duration comes out of a model, so it cannot be refused up front; the log must show
    // that synthesis stopped right after the predictor.
    const auto broken = synthesizer({.nanDuration = true});
    const auto nan = thrown<Supertonic3Error>([&] { broken.infer("Hi.", "en", voice, 1, 1.0f); });
    ASSERT_TRUE(nan);
    EXPECT_EQ(nan->stage(), "duration_predictor");
    EXPECT_EQ(CallLog::calls(), (std::vector<std::string>{"duration"}));
}

TEST_F(Supertonic3Test, TheManagerChunksJoinsWithSilencesAndWaitsForInitialize) {
    const auto engine = manager();
    EXPECT_FALSE(engine->isAvailable());
    // Built by hand with shapes that match the data, 50 × 256 and 8 × 16 values, so this test
    // needs no voice download.
    norvox::Supertonic3VoiceStyle voice{"v",
                                        std::vector<float>(std::size_t{50} * 256, 0.1f),
                                        {1, 50, 256},
                                        std::vector<float>(std::size_t{8} * 16, 0.1f),
                                        {1, 8, 16}};
    EXPECT_EQ(testsupport::failureOf<Supertonic3Error>([&] { engine->synthesize("Hi.", "en", voice); }),
              "Supertonic3 manager has not been initialized. Call initialize() first.");
    engine->initialize();
    EXPECT_TRUE(engine->isAvailable());
    EXPECT_TRUE(log.contains("Supertonic-3 ready (compute units: all)"));

    CallLog::reset();
    const auto one = engine->synthesize("A short sentence here.", "en", voice);
    // The predictor answers 1.0 s and the default speed is 1.05, so one chunk is about 42000
    // samples.
    EXPECT_EQ(one.samples.size(), static_cast<std::size_t>(1.0 / 1.05 * 44100));
    EXPECT_EQ(callCount("duration"), 1);

    // Blank lines split the text into three chunks, with a silence of 0.05 s, 2205 samples,
    // between neighbours and none at the ends.
    const auto three = engine->synthesize("First one.\n\nSecond one.\n\nThird one.", "en", voice);
    const auto chunk = one.samples.size();
    ASSERT_EQ(three.samples.size(), 3 * chunk + std::size_t{2} * 2205);
    EXPECT_TRUE(std::all_of(three.samples.begin() + static_cast<std::ptrdiff_t>(chunk),
                            three.samples.begin() + static_cast<std::ptrdiff_t>(chunk + 2205),
                            [](float x) { return x == 0.0f; }));
    // The reported duration includes both silences, 2 × 0.05 = 0.1 s.
    EXPECT_NEAR(three.duration, 3 * one.duration + 0.1f, 1e-5);

    // 60 characters in two sentences: two chunks for ko, one for KO, which is then refused.
    const std::string sixty = std::string(29, 'a') + ". " + std::string(28, 'b') + ".";
    CallLog::reset();
    engine->synthesize(sixty, "ko", voice);
    EXPECT_EQ(callCount("duration"), 2);
    EXPECT_EQ(thrown<Supertonic3Error>([&] { engine->synthesize(sixty, "KO", voice); })->errorCase(),
              Supertonic3Error::Case::unsupportedLanguage);
    // Text and language are both unusable here; emptyText shows that the text is checked first.
    EXPECT_EQ(thrown<Supertonic3Error>([&] { engine->synthesize("  ", "xx", voice); })->errorCase(),
              Supertonic3Error::Case::emptyText);
    // A NaN silence is an error, whereas a negative one below counts as no silence and leaves
    // exactly two chunks of audio.
    EXPECT_EQ(thrown<Supertonic3Error>([&] { engine->synthesize("Hi.", "en", voice, 8, 1.05f, NAN); })->stage(),
              "silence");
    EXPECT_EQ(engine->synthesize("One.\n\nTwo.", "en", voice, 8, 1.05f, -1.0f).samples.size(), 2 * chunk);

    // Cleanup returns the manager to its state before initialize, so synthesis fails with
    // notInitialized again.
    engine->cleanup();
    EXPECT_FALSE(engine->isAvailable());
    EXPECT_EQ(thrown<Supertonic3Error>([&] { engine->synthesize("Hi.", "en", voice); })->errorCase(),
              Supertonic3Error::Case::notInitialized);

    // An unreadable character table fails initialisation.
    platform::files::writeAtomically(folder() / "unicode_indexer.json", "{");
    const auto broken = manager();
    EXPECT_EQ(thrown<Supertonic3Error>([&] { broken->initialize(); })->errorCase(),
              Supertonic3Error::Case::unicodeIndexerLoadFailed);
    EXPECT_FALSE(broken->isAvailable());
}
