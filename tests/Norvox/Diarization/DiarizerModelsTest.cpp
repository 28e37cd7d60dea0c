/*
 * Loads the segmentation and embedding bundles through DiarizerModels, either from a fake hub by
 * way of an on-disk cache or straight from local folders. The fixture writes a repository, serves
 * it and points the registry variable at it; the tests then look at the models, the cache folder,
 * the log and the requests the hub received. Together they fix which settings reach the models and
 * when a cached bundle is reused, purged or left alone.
 */
#include "Norvox/Diarization/DiarizerModels.hpp"

#include "Norvox/Diarization/DiarizerError.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/FaultInjectingFileSystem.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/DiarizationFakes.hpp"

namespace norvox {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModelConfiguration;
using platform::files::FaultInjectingFileSystem;

// The diarizer's repository served by the fake hub at its pinned revision.
class DiarizerModelsTest : public hubtest::HubTest {
protected:
    // The bundles are written before the hub serves them, and the registry variable is set last
    // because the base URL exists once the hub has been created.
    void SetUp() override {
        testsupport::diarization::writeDiarizerModels(repo.path());
        hub = std::make_unique<testsupport::FakeHub>();
        hub->addRepository(remotePath(Repo::diarizer), repo.path(), revision(Repo::diarizer));
        setEnvironment("REGISTRY_URL", hub->baseUrl());
    }
    fs::path cache() const { return home.dataHome() / "Norvox/Models/speaker-diarization"; }
    // Counts requests for one file of the segmentation bundle. A download asks for it once, so the
    // count tells how often that bundle was fetched.
    std::size_t manifestRequests() const {
        return hub->requestsContaining("pyannote_segmentation.mlmodelc/coremldata.bin").size();
    }
};

TEST_F(DiarizerModelsTest, TheDefaultComputeUnitsFollowTheCIVariable) {
    // Presence decides, not content: an empty CI value selects the same units as "true", and an
    // unset variable selects all units.
    for (const auto& [value, units] : std::vector<std::pair<std::optional<std::string>, MLComputeUnits>>{
             {std::nullopt, MLComputeUnits::all},
             {"", MLComputeUnits::cpuAndNeuralEngine},
             {"true", MLComputeUnits::cpuAndNeuralEngine}}) {
        // The override ends with the loop pass, so one value cannot leak into the next.
        const platform::Environment::ScopedOverride ci("CI", value);
        const auto configuration = DiarizerModels::defaultConfiguration();
        EXPECT_EQ(configuration->computeUnits(), units);
        EXPECT_TRUE(configuration->allowLowPrecisionAccumulationOnGPU());
    }
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), cache());
}

TEST_F(DiarizerModelsTest, AHubLoadHandsOnOnlyTheComputeUnits) {
    // The low-precision flag is left untouched here. The models below still report it as on, which
    // shows that the hub path takes the compute units from the caller and the rest from its own
    // defaults.
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->setComputeUnits(MLComputeUnits::cpuOnly);
    // Atomic, so the count holds whichever thread calls the handler.
    std::atomic<int> progress{0};
    const auto models = DiarizerModels::download(
        {.configuration = configuration, .progressHandler = [&](const DownloadProgress&) { ++progress; }});
    ASSERT_TRUE(models.segmentationModel && models.embeddingModel);
    EXPECT_EQ(models.segmentationModel->url(), cache() / "pyannote_segmentation.mlmodelc");
    for (const auto& model : {models.segmentationModel, models.embeddingModel}) {
        EXPECT_EQ(model->configuration().computeUnits(), MLComputeUnits::cpuOnly);
        EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU());
    }
    EXPECT_GT(progress.load(), 0);
    EXPECT_GT(models.compilationDuration, 0.0);
    EXPECT_TRUE(log.contains("Checking for diarizer models..."));
}

// The hub named in the options holds the cache: a full disk under it fails the download and
// leaves no model file in the real cache; once it has room, the same hub writes the models.
TEST_F(DiarizerModelsTest, TheHubOfTheOptionsHoldsTheCache) {
    using Operation = FaultInjectingFileSystem::Operation;
    // Space limits and write counts apply to this file system object alone, so they show whether
    // the download really goes through the hub passed in the options.
    FaultInjectingFileSystem files;
    const ModelHub hubOverFiles(files);
    files.limitSpace(0);
    EXPECT_ANY_THROW(DiarizerModels::download({.hub = &hubOverFiles}));
    EXPECT_FALSE(fs::exists(cache() / "pyannote_segmentation.mlmodelc" / "coremldata.bin"));

    files.heal();
    const auto models = DiarizerModels::download({.hub = &hubOverFiles});
    EXPECT_TRUE(models.segmentationModel && models.embeddingModel);
    // Success by itself would not prove which hub wrote the files; the writes counted below the
    // cache do.
    EXPECT_GT(files.count(Operation::write, FaultInjectingFileSystem::below(cache())), 0u);
}

TEST_F(DiarizerModelsTest, AFolderSpelledWithATrailingSeparatorIsTheSameFolder) {
    // In std::filesystem, a path with a trailing separator has an empty last component, so its
    // parent is the folder itself. Taking the parent without normalizing first would nest a second
    // speaker-diarization folder inside the cache, which the last check of the loop rules out.
    for (const std::string spelling : {"/", "/.", "//"}) {
        SCOPED_TRACE(spelling);
        const auto models = DiarizerModels::load({.directory = fs::path(cache().string() + spelling)});
        ASSERT_TRUE(models.segmentationModel);
        EXPECT_EQ(models.segmentationModel->url(), cache() / "pyannote_segmentation.mlmodelc");
        EXPECT_FALSE(fs::exists(cache() / "speaker-diarization"));
    }
    EXPECT_EQ(manifestRequests(), 1u); // the first spelling downloaded, the others found the cache
}

TEST_F(DiarizerModelsTest, ADamagedCachedBundleIsPurgedAndDownloadedOnce) {
    // Fills the cache, so the damage below hits a bundle that had loaded well.
    DiarizerModels::load();
    ASSERT_EQ(manifestRequests(), 1u);
    testsupport::damageBundle(cache() / "pyannote_segmentation.mlmodelc", testsupport::BundleDamage::garbageManifest);
    // The first attempt fails on the garbage manifest, the cache is purged and a second attempt
    // downloads again. That makes two manifest requests in total and one logged failure.
    const auto models = DiarizerModels::load({.directory = cache()});
    EXPECT_TRUE(models.segmentationModel);
    EXPECT_EQ(manifestRequests(), 2u);
    EXPECT_EQ(log.messagesContaining("First load failed: ").size(), 1u);
}

TEST_F(DiarizerModelsTest, ACancelledLoadKeepsTheCache) {
    DiarizerModels::download();
    // With a truncated manifest, a load that ran would fail and could trigger the purge. The
    // cancelled token must end the call before that: both bundles stay on disk, the damaged one
    // included, and the hub gets no new request.
    testsupport::damageBundle(cache() / "wespeaker_v2.mlmodelc", testsupport::BundleDamage::truncatedManifest);
    platform::CancellationToken token;
    token.cancel();
    EXPECT_THROW(DiarizerModels::download({.cancellation = token}), platform::CancellationError);
    EXPECT_TRUE(fs::exists(cache() / "wespeaker_v2.mlmodelc/coremldata.bin"));
    EXPECT_TRUE(fs::exists(cache() / "pyannote_segmentation.mlmodelc/coremldata.bin"));
    EXPECT_EQ(manifestRequests(), 1u);
}

TEST_F(DiarizerModelsTest, ALoadedSetLackingABundleIsADownloadFailure) {
    const auto models = DiarizerModels::download();
    // Holds the segmentation model without the embedding model.
    const ModelHub::ModelMap partial{{"pyannote_segmentation.mlmodelc",
                                      platform::coreml::MLModel::load(cache() / "pyannote_segmentation.mlmodelc")}};
    // Caught by hand because both the case and the text are checked, which EXPECT_THROW cannot do.
    try {
        DiarizerModels::fromLoadedModels(partial, 1.0);
        FAIL() << "no error";
    } catch (const DiarizerError& error) {
        EXPECT_EQ(error.errorCase(), DiarizerError::Case::modelDownloadFailed);
        EXPECT_STREQ(error.what(), "Failed to download required models.");
    }
}

TEST_F(DiarizerModelsTest, LocalFoldersLoadWithTheGivenConfigurationWithoutTheHub) {
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->setComputeUnits(MLComputeUnits::cpuAndGPU);
    const auto models = DiarizerModels::load(repo.path() / "pyannote_segmentation.mlmodelc",
                                             repo.path() / "wespeaker_v2.mlmodelc", configuration);
    for (const auto& model : {models.segmentationModel, models.embeddingModel}) {
        EXPECT_EQ(model->configuration().computeUnits(), MLComputeUnits::cpuAndGPU);
        // Unlike a load from the hub, a local load hands on the whole configuration, so the
        // low-precision flag stays off as the caller left it.
        EXPECT_FALSE(model->configuration().allowLowPrecisionAccumulationOnGPU());
    }
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(log.contains("Loading predownloaded models"));
    EXPECT_ANY_THROW(DiarizerModels::load(repo.path() / "missing.mlmodelc", repo.path() / "wespeaker_v2.mlmodelc"));
}

} // namespace
} // namespace norvox
