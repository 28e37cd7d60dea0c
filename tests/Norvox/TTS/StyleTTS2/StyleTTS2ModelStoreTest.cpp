/*
 * Covers how model files get from the hub to disk and from disk into memory. The downloader
 * fetches the default set, the per-length buckets and the front-end files only when they are
 * missing; the store loads the default set on request and a bucket at its first use. Request
 * counts on the local hub and lines in the captured log show whether a step touched the network.
 * Failures must arrive as the module's own error type, with a text that begins with the name of
 * what was missing or broken.
 */
#include "Norvox/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Norvox/TTS/StyleTTS2/StyleTTS2Fixture.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/WhileHeld.hpp"

#include <thread>

using norvox::StyleTTS2Error;
using norvox::StyleTTS2ModelStore;
using platform::coreml::MLComputeUnits;
using testsupport::FakeHub;
using testsupport::thrown;
namespace downloader = norvox::StyleTTS2ResourceDownloader;
namespace fs = std::filesystem;

namespace {

class StyleTTS2ModelStoreTest : public styletts2test::StyleTTS2HubTest {};

// The bundle's file name identifies which model the store handed out, without running it.
std::string fileOf(const StyleTTS2ModelStore::Model& model) { return model->url().filename().string(); }

} // namespace

TEST_F(StyleTTS2ModelStoreTest, DefaultModelsAreFetchedOnlyWhenOneIsMissing) {
    // Nothing cached: the default set comes from the hub, the bucket bundles stay there.
    EXPECT_EQ(downloader::ensureDefaultModels(), styleFolder());
    EXPECT_TRUE(log.contains("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace…"));
    EXPECT_TRUE(fs::exists(styleFolder() / "decoder_upsample_fp16.mlmodelc" / "coremldata.bin"));
    // Buckets are left out of the default download and fetched when a text first needs one.
    EXPECT_FALSE(fs::exists(styleFolder() / "bert_fp16_t64.mlmodelc"));
    EXPECT_TRUE(hub->requestsContaining("bert_fp16_t64").empty());

    // All eight present: no request, the found line.
    auto before = hub->requests().size();
    EXPECT_EQ(downloader::ensureDefaultModels(), styleFolder());
    EXPECT_EQ(hub->requests().size(), before);
    EXPECT_TRUE(log.contains("StyleTTS2 default models found in cache at " + styleFolder().string()));

    // One removed: fetched again.
    fs::remove_all(styleFolder() / "ref_encoder_fp16.mlmodelc");
    // The folder still exists with the other bundles in it, so this passes only if the bundles are
    // checked one by one.
    downloader::ensureDefaultModels();
    EXPECT_TRUE(fs::exists(styleFolder() / "ref_encoder_fp16.mlmodelc" / "coremldata.bin"));
    EXPECT_GT(hub->requests().size(), before);

    // A given directory stands for the models root.
    EXPECT_EQ(downloader::ensureDefaultModels(local.path()), local.path() / "styletts2");

    // Offline, an empty cache is a download failure and nothing is sent.
    before = hub->requests().size();
    // The directory is a new, empty one, because with the cached models in place the offline
    // switch would not come into play.
    const auto offline =
        thrown<StyleTTS2Error>([&] { downloader::ensureDefaultModels(home.path() / "other", offlineSet); });
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->errorCase(), StyleTTS2Error::Case::downloadFailed);
    EXPECT_EQ(hub->requests().size(), before);
}

TEST_F(StyleTTS2ModelStoreTest, TokenCountsPickTheDefaultModelsOrTheSmallestBucket) {
    StyleTTS2ModelStore store(std::nullopt, MLComputeUnits::all);
    // Neither a stage nor a bucket is loaded on the quiet: both lookups fail until loadIfNeeded
    // has run.
    EXPECT_EQ(thrown<StyleTTS2Error>([&] { store.textEncoder(); })->errorCase(), StyleTTS2Error::Case::notInitialized);
    EXPECT_EQ(thrown<StyleTTS2Error>([&] { store.bertModel(100); })->errorCase(), StyleTTS2Error::Case::notInitialized);
    store.loadIfNeeded();
    EXPECT_TRUE(log.contains("StyleTTS2 default models loaded in "));
    EXPECT_EQ(store.repoDir(), styleFolder());

    // Up to 57 tokens the default model is used; beyond that the smallest bucket that holds the
    // count. So 58 and 64 go to bucket 64, 65 moves up to 128, and 256 exactly fills the last.
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {1, "bert_fp16.mlmodelc"},      {57, "bert_fp16.mlmodelc"},      {58, "bert_fp16_t64.mlmodelc"},
        {64, "bert_fp16_t64.mlmodelc"}, {65, "bert_fp16_t128.mlmodelc"}, {256, "bert_fp16_t256.mlmodelc"},
    };
    for (const auto& [tokens, file] : cases)
        EXPECT_EQ(fileOf(store.bertModel(tokens)), file) << tokens;
    EXPECT_EQ(fileOf(store.samplerModel(100)), "fused_diffusion_sampler_fp16_t128.mlmodelc");
    // A bucket is fetched as a pair, its bert and its sampler, even though only the bert was asked
    // for.
    EXPECT_TRUE(log.contains("Fetching StyleTTS2 bucket T=64 (2 bundles)"));

    // A loaded bucket is served from memory; its files are not looked at again.
    fs::remove_all(styleFolder() / "bert_fp16_t64.mlmodelc");
    // Counted after the bucket downloads; the same number serves for the checks down to the end of
    // the test.
    const auto before = hub->requests().size();
    EXPECT_EQ(fileOf(store.bertModel(60)), "bert_fp16_t64.mlmodelc");
    EXPECT_EQ(hub->requests().size(), before);

    const auto tooMany = thrown<StyleTTS2Error>([&] { store.bertModel(257); });
    ASSERT_TRUE(tooMany);
    EXPECT_EQ(std::string(tooMany->what()), "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
    // The resolver knows buckets only. A single token gives 64 here, although bertModel(1) answers
    // with the default model.
    EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(1), 64);
    // Takes an exact bucket size and does not round up: 100 is refused, although a text of 100
    // tokens would be served by bucket 128.
    const auto odd = thrown<StyleTTS2Error>([&] { downloader::ensureBucket(100, styleFolder()); });
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->errorCase(), StyleTTS2Error::Case::noBucketAvailable);
    EXPECT_EQ(odd->tokenCount(), 100);

    // After unload the models are gone until the next load, which needs no download.
    store.unload();
    EXPECT_EQ(thrown<StyleTTS2Error>([&] { store.decoderPre(); })->errorCase(), StyleTTS2Error::Case::notInitialized);
    // Only the default bundles have to be present, so the bucket 64 folder deleted above does not
    // cause a request.
    store.loadIfNeeded();
    EXPECT_EQ(fileOf(store.decoderPre()), "decoder_pre_fp16.mlmodelc");
    EXPECT_EQ(hub->requests().size(), before);
}

// Guards the locking of the store: a slow download must not block callers who need something
// already loaded, and two callers waiting for one bucket must share a single load.
TEST_F(StyleTTS2ModelStoreTest, ABucketDownloadHoldsUpNoOtherCallAndLoadsOnce) {
    StyleTTS2ModelStore store(std::nullopt, MLComputeUnits::all);
    store.loadIfNeeded();
    // Loaded ahead of time so that the lookups below include a bucket already in memory.
    fileOf(store.bertModel(100)); // bucket 128 loaded beforehand
    const auto gate = std::make_shared<FakeHub::Gate>();
    // One file of bucket 64 is held back at the gate, which keeps that download unfinished for as
    // long as the test needs.
    hub->scriptFile("iteration_3/compiled/bert_fp16_t64.mlmodelc/coremldata.bin", {FakeHub::Fault::heldAt(gate)});
    std::string first;
    std::string second;
    std::thread longText([&] { first = fileOf(store.bertModel(60)); });
    // Without this wait the lookups could run before the download has begun and would prove
    // nothing.
    EXPECT_TRUE(gate->waitUntilReached());
    // Asks for the other model of the same bucket, so this thread has to end up with the load the
    // first one started.
    std::thread sameBucket([&] { second = fileOf(store.samplerModel(64)); });
    // While the bucket downloads, the stages, the loaded bucket and the folder answer at once.
    const auto lookups = [&] {
        EXPECT_EQ(fileOf(store.durationPredictor()), "duration_predictor_fp16.mlmodelc");
        EXPECT_EQ(fileOf(store.bertModel(10)), "bert_fp16.mlmodelc");
        EXPECT_EQ(fileOf(store.bertModel(128)), "bert_fp16_t128.mlmodelc");
        EXPECT_EQ(store.repoDir(), styleFolder());
    };
    // A store that kept its lock during the download would make these lookups wait for the gate.
    // Releasing it also lets both threads finish.
    EXPECT_TRUE(testsupport::returnsWhileHeld(lookups, [&] { gate->release(); }));
    // The joins must come before the two strings are read, since the threads write them without
    // any lock.
    longText.join();
    sameBucket.join();
    EXPECT_EQ(first, "bert_fp16_t64.mlmodelc");
    EXPECT_EQ(second, "fused_diffusion_sampler_fp16_t64.mlmodelc");
    // One log line for two callers shows that the bucket was fetched once.
    EXPECT_EQ(log.messagesContaining("Fetching StyleTTS2 bucket T=64").size(), 1u);
}

// Asking for all units is not applied blindly: several stages keep a narrower choice of their own,
// and a bucket model follows the default model of its stage. Asking for the CPU alone overrides
// those choices.
TEST_F(StyleTTS2ModelStoreTest, EachStageLoadsWithItsUnitsAndCpuOnlyMeansCpuEverywhere) {
    StyleTTS2ModelStore store(std::nullopt, MLComputeUnits::all);
    store.loadIfNeeded();
    const auto units = [](const StyleTTS2ModelStore::Model& model) { return model->configuration().computeUnits(); };
    EXPECT_EQ(units(store.textEncoder()), MLComputeUnits::cpuOnly);
    EXPECT_EQ(units(store.bert()), MLComputeUnits::all);
    EXPECT_EQ(units(store.refEncoder()), MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(units(store.fusedDiffusionSampler()), MLComputeUnits::all);
    EXPECT_EQ(units(store.durationPredictor()), MLComputeUnits::cpuOnly);
    EXPECT_EQ(units(store.fusedF0nHarSource()), MLComputeUnits::cpuOnly);
    EXPECT_EQ(units(store.decoderPre()), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(units(store.decoderUpsample()), MLComputeUnits::cpuOnly);
    EXPECT_EQ(units(store.samplerModel(64)), MLComputeUnits::all);

    StyleTTS2ModelStore cpu(std::nullopt, MLComputeUnits::cpuOnly);
    cpu.loadIfNeeded();
    // The count of 200 brings in bucket 256, so models loaded later obey the restriction as well.
    for (const auto& model :
         {cpu.textEncoder(), cpu.bert(), cpu.refEncoder(), cpu.fusedDiffusionSampler(), cpu.durationPredictor(),
          cpu.fusedF0nHarSource(), cpu.decoderPre(), cpu.decoderUpsample(), cpu.bertModel(200), cpu.samplerModel(200)})
        EXPECT_EQ(units(model), MLComputeUnits::cpuOnly) << fileOf(model);
}

TEST_F(StyleTTS2ModelStoreTest, BrokenOrUnfetchableBundlesAreReportedByName) {
    // The files must be in place before one is damaged. The store then finds the complete set and
    // meets the damage only on loading.
    downloader::ensureDefaultModels();
    testsupport::damageBundle(styleFolder() / "duration_predictor_fp16.mlmodelc",
                              testsupport::BundleDamage::garbageManifest);
    StyleTTS2ModelStore store(std::nullopt, MLComputeUnits::all);
    const auto corrupted = thrown<StyleTTS2Error>([&] { store.loadIfNeeded(); });
    ASSERT_TRUE(corrupted);
    EXPECT_EQ(corrupted->errorCase(), StyleTTS2Error::Case::corruptedModel);
    EXPECT_EQ(corrupted->text(), "duration_predictor_fp16.mlmodelc");

    // A bucket the hub cannot deliver.
    StyleTTS2ModelStore fresh(local.path(), MLComputeUnits::all);
    // Bucket 128 is removed from the hub here and from the local folder below, so it can be
    // neither found nor fetched.
    fs::remove_all(styleRepo.path() / "iteration_3/compiled/bert_fp16_t128.mlmodelc");
    testsupport::styletts2::writeBundles(local.path() / "styletts2");
    fs::remove_all(local.path() / "styletts2" / "bert_fp16_t128.mlmodelc");
    // Succeeds despite the gap, since a missing bucket matters only once a text needs it.
    fresh.loadIfNeeded();
    const auto bucket = thrown<StyleTTS2Error>([&] { fresh.bertModel(100); });
    ASSERT_TRUE(bucket);
    EXPECT_EQ(bucket->errorCase(), StyleTTS2Error::Case::downloadFailed);
    // A search from the end limited to position 0 matches only at the start, which makes this a
    // test for the prefix. The rest of the text is the cause and is left open.
    EXPECT_EQ(bucket->text().rfind("bucket T=128 — ", 0), 0u) << bucket->text();
}

TEST_F(StyleTTS2ModelStoreTest, FrontEndFilesLandInTheKokoroFolderAndHonourTheOfflineSwitch) {
    downloader::ensureG2PAssets();
    EXPECT_TRUE(fs::exists(modelsRoot() / "kokoro" / "G2PDecoder.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(modelsRoot() / "kokoro" / "g2p_vocab.json"));
    auto before = hub->requests().size();
    // The second call finds the files on disk and sends nothing.
    downloader::ensureG2PAssets();
    EXPECT_EQ(hub->requests().size(), before);

    EXPECT_EQ(downloader::ensureLexiconCache(), modelsRoot() / "kokoro");
    EXPECT_TRUE(fs::exists(modelsRoot() / "kokoro" / "us_lexicon_cache.json"));
    EXPECT_EQ(hub->requestsContaining("/resolve/main/us_lexicon_cache.json").size(), 1u);
    downloader::ensureLexiconCache();
    // The looser search string would also catch a request for the file by another path, and still
    // only the first download is counted.
    EXPECT_EQ(hub->requestsContaining("us_lexicon_cache.json").size(), 1u);

    // Offline, a missing lexicon fails before any request.
    fs::remove(modelsRoot() / "kokoro" / "us_lexicon_cache.json");
    {
        before = hub->requests().size();
        const auto offline = thrown<StyleTTS2Error>([&] { downloader::ensureLexiconCache(offlineSet); });
        ASSERT_TRUE(offline);
        EXPECT_EQ(offline->errorCase(), StyleTTS2Error::Case::downloadFailed);
        EXPECT_EQ(offline->text().rfind("us_lexicon_cache.json: ", 0), 0u) << offline->text();
        EXPECT_EQ(hub->requests().size(), before);
        // Uses the other root because the default one already holds these files and would succeed
        // offline.
        const auto g2p = thrown<StyleTTS2Error>([&] { downloader::ensureG2PAssets(local.path(), offlineSet); });
        ASSERT_TRUE(g2p);
        EXPECT_EQ(g2p->text().rfind("kokoro G2P assets: ", 0), 0u) << g2p->text();
    }

    // Missing on the hub: a download failure naming the file.
    fs::remove(kokoroRepo.path() / "us_lexicon_cache.json");
    // The cached copy was deleted before the offline attempt, which could not restore it, so with
    // the hub's copy gone too the file exists nowhere.
    const auto missing = thrown<StyleTTS2Error>([] { downloader::ensureLexiconCache(); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->text().rfind("us_lexicon_cache.json: ", 0), 0u) << missing->text();
}
