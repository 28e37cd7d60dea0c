/*
 * Loads the offline model set through a fake hub that serves a locally written repository. The
 * fixture points the registry address at that hub, so a load downloads into a cache below the
 * temporary home, and the hub's request log tells a cached load from a new download. The tests
 * cover the compute units given to each model, the recovery from a damaged cached bundle and the
 * choice between two parameter files.
 */
#include "Norvox/Diarization/Offline/OfflineDiarizerModels.hpp"

#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/OfflineDiarizationFakes.hpp"

namespace norvox {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModelConfiguration;

// The diarizer's repository with the whole-file models, served by the fake hub.
class OfflineDiarizerModelsTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        // The psi values 0.5, 2 and 4 are exact in binary, so they can be compared for equality
        // after passing through JSON and widening to double.
        testsupport::diarization::writeOfflineDiarizerFiles(repo.path(), {0.5f, 2.0f, 4.0f});
        hub = std::make_unique<testsupport::FakeHub>();
        hub->addRepository(remotePath(Repo::diarizer), repo.path(), revision(Repo::diarizer));
        // The address is known once the hub exists, and it has to be set before a test's first
        // load.
        setEnvironment("REGISTRY_URL", hub->baseUrl());
    }
    fs::path cache() const { return home.dataHome() / "Norvox/Models/speaker-diarization"; }
    // A download of the set requests this one file once, so the count equals the number of
    // downloads.
    std::size_t manifestRequests() const {
        return hub->requestsContaining("Segmentation.mlmodelc/coremldata.bin").size();
    }
};

TEST_F(OfflineDiarizerModelsTest, TheFilterBankAlwaysRunsOnTheCpu) {
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->setComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
    const auto models = OfflineDiarizerModels::load({.configuration = configuration});
    ASSERT_TRUE(models.segmentationModel && models.fbankModel && models.embeddingModel && models.pldaRhoModel);
    EXPECT_EQ(models.segmentationModel->url(), cache() / "Segmentation.mlmodelc");
    for (const auto& model : {models.segmentationModel, models.embeddingModel, models.pldaRhoModel})
        EXPECT_EQ(model->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    // The filter bank ignores the requested units, while the other three models take them over.
    EXPECT_EQ(models.fbankModel->configuration().computeUnits(), MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.pldaPsi, (std::vector<double>{0.5, 2.0, 4.0}));
    EXPECT_GT(models.compilationDuration, 0.0);
    EXPECT_EQ(
        log.messagesContaining("computeUnits: segmentation/embedding/plda=.cpuAndNeuralEngine, fbank=.cpuOnly)").size(),
        1u);
    EXPECT_TRUE(log.contains("Loading offline diarization models from " +
                             OfflineDiarizerModels::defaultModelsDirectory().string()));
    // Without a configuration every unit is allowed.
    EXPECT_EQ(OfflineDiarizerModels::load().segmentationModel->configuration().computeUnits(), MLComputeUnits::all);
}

TEST_F(OfflineDiarizerModelsTest, ACorruptCachedBundleIsPurgedAndDownloadedOnce) {
    // Fills the cache, so that the damage below hits a bundle that was already downloaded.
    OfflineDiarizerModels::load();
    ASSERT_EQ(manifestRequests(), 1u);
    testsupport::damageBundle(cache() / "Segmentation.mlmodelc", testsupport::BundleDamage::garbageManifest);
    EXPECT_TRUE(OfflineDiarizerModels::load().segmentationModel);
    EXPECT_EQ(manifestRequests(), 2u);
    EXPECT_EQ(log.messagesContaining("First load failed: ").size(), 1u);

    // Offline, the same damage is neither repaired nor downloaded again.
    testsupport::damageBundle(cache() / "Segmentation.mlmodelc", testsupport::BundleDamage::garbageManifest);
    EXPECT_ANY_THROW(OfflineDiarizerModels::load({.hub = &offlineHub}));
    // The intact neighbour is still there, so the failed offline load did not purge the cache.
    EXPECT_TRUE(fs::exists(cache() / "FBank.mlmodelc"));
    EXPECT_EQ(manifestRequests(), 2u);
}

TEST_F(OfflineDiarizerModelsTest, APsiFileAtTheModelsRootWinsOverTheRepositoryCopy) {
    // Nothing has been loaded yet, so the folder has to be made before the file is written.
    fs::create_directories(OfflineDiarizerModels::defaultModelsDirectory());
    // One value instead of the repository's three shows which file was read.
    platform::files::writeAtomically(OfflineDiarizerModels::defaultModelsDirectory() / "plda-parameters.json",
                                     testsupport::diarization::pldaParametersJson({7.0f}));
    EXPECT_EQ(OfflineDiarizerModels::load().pldaPsi, std::vector<double>{7.0});
}

} // namespace
} // namespace norvox
